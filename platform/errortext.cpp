// The texts of errno values declared in errortext.h.

#include "platform/errortext.h"

#include <cerrno>
#include <cstring>

QString reasonText(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral("磁盘空间不足");
    case EDQUOT:
        return QStringLiteral("超出磁盘配额");
    case EACCES:
    case EPERM:
        return QStringLiteral("没有权限");
    case EROFS:
        return QStringLiteral("文件系统只读");
    case ENOENT:
        return QStringLiteral("文件或文件夹不存在");
    case EEXIST:
        return QStringLiteral("名称已被占用");
    case ENAMETOOLONG:
        return QStringLiteral("名称太长");
    case EIO:
        return QStringLiteral("读写错误");
    case EISDIR:
        return QStringLiteral("目标是文件夹");
    case ENOTDIR:
        return QStringLiteral("路径中有文件挡住了文件夹");
    case EFBIG:
        return QStringLiteral("文件太大");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral("文件正被使用");
    case ELOOP:
        return QStringLiteral("符号链接过多");
    default:
        return QStringLiteral("系统错误 %1").arg(error);
    }
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}
