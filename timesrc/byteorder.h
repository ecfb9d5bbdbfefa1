#pragma once
// Unsigned integers read from bytes, in either byte order.

#include <QtGlobal>

inline quint32 be32At(const unsigned char *p)
{
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

inline quint64 be64At(const unsigned char *p)
{
    return (quint64(be32At(p)) << 32) | be32At(p + 4);
}

inline quint32 le32At(const unsigned char *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}
