// How the execute step settles a name clash: the destination name is taken when the transfer
// refuses it, and the clash option (as the preview decides it, clashOutcome) skips the file, takes
// the first free numbered name, or sets the taken file aside and replaces it.

#include "engine/xfilerecord.h"

#include <QFile>

#include <sys/stat.h>

#include "engine/placement.h"
#include "engine/xcontents.h"
#include "engine/xprediction.h"
#include "engine/xtidypass.h"

namespace {

/// Something (file, folder or a link, even a dangling one) occupies path.
bool pathTaken(const QString &path)
{
    QByteArray bytes;
    struct stat sb;
    return diskPath(path, bytes) && ::lstat(bytes.constData(), &sb) == 0;
}

/// The two paths name the same file (same device and inode), links followed.
bool sameFile(const QString &a, const QString &b)
{
    QByteArray pa, pb;
    struct stat sa, sb;
    if (!diskPath(a, pa) || !diskPath(b, pb) || ::stat(pa.constData(), &sa) != 0 || ::stat(pb.constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isFolder(const QString &path)
{
    QByteArray bytes;
    struct stat sb;
    return diskPath(path, bytes) && ::lstat(bytes.constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

/// More numbered names than any folder holds: a loop that gets this far is not finding a name.
constexpr int kRenameTries = 1000000;

} // namespace

int XFileRecord::settleClash(XPlacement &place)
{
    // The file is already where it belongs (the destination is the source itself, under any
    // spelling, or a second name of it): nothing to do, whatever the option says. This is
    // only asked when the name is taken, so it costs nothing per photo.
    // The decision is the preview's (clashOutcome), so the two always agree.
    struct stat at;
    QByteArray dstBytes;
    const bool isSource = diskPath(place.strDst, dstBytes) && ::lstat(dstBytes.constData(), &at) == 0
                          && uint64_t(at.st_dev) == uSrcDev && uint64_t(at.st_ino) == uSrcIno;
    // What the library has already is left alone, and so is the source: a skip writes
    // nothing, moves nothing and leaves nothing to undo.
    const bool skipSame = place.settings.FileExistsOpt == FileExistsSkipSame;
    const bool identical = skipSame && !isSource && sameContents(place.strSrc, place.strDst);
    switch (clashOutcome(true, isSource, place.settings.FileExistsOpt, identical)) {
    case OutcomeSkip:
        strSkipReason = clashSkipReason(isSource, identical);
        return 1;
    case OutcomeRename:
        return takeNumberedName(place);
    case OutcomeOverwrite:
        return replaceTaken(place);
    default:
        return 0;
    }
}

int XFileRecord::takeNumberedName(XPlacement &place)
{
    // Numbering goes on where this pass last found a free number for this name, so a
    // pass of many files of one name asks the disk once per clash, not once per number
    // below. Every candidate is still asked and none is ever replaced. Where the bytes
    // of a taken candidate count, every candidate from 1 is asked.
    const bool skipSame = place.settings.FileExistsOpt == FileExistsSkipSame;
    const QString planned = place.strDst;
    int n = skipSame ? 1 : place.pPass->names().renameStart(planned);
    for (int tries = 0; !place.bMoved && nameTaken(place); ++n, ++tries) {
        if (tries >= kRenameTries) {
            strError = noFreeNameText();
            return -1;
        }
        const QString numbered = numberedName(strDstName, n);
        strError = destinationTextProblem(place.strFolderPrefix, strDstSub, numbered, true);
        if (!strError.isEmpty())
            return -1;
        place.strDst = place.strFolderPrefix + numbered;
        if (pathTaken(place.strDst)) {
            if (skipSame && sameContents(place.strSrc, place.strDst)) {
                strSkipReason = sameContentsReason();
                return 1;
            }
            continue;
        }
        place.bMoved = transfer(place);
        if (place.bMoved) {
            place.pPass->names().renameTaken(planned, n);
            strDstFinal = numbered;
            strNote = QStringLiteral("已改名为 ") + strDstFinal;
        }
    }
    return 0;
}

int XFileRecord::replaceTaken(XPlacement &place)
{
    // Never remove the file being tidied, however its destination is spelt.
    if (sameFile(place.strSrc, place.strDst)) {
        strSkipReason = inPlaceReason();
        return 1;
    }
    if (isFolder(place.strDst))
        return failWith(EISDIR);
    // The file being replaced is only set aside, so a failed transfer can put it back.
    const QByteArray folderBytes = QFile::encodeName(place.strFolderPrefix);
    const QByteArray nameBytes = QFile::encodeName(strDstName);
    const int error = XSetAside::setAside(folderBytes, nameBytes, place.aside);
    if (error)
        return failWith(error);
    XFileState spare;
    readFileState(place.aside.path, spare, false);
    place.pJournal->recordAside(folderBytes + nameBytes, place.aside.path, spare);
    place.bMoved = transfer(place);
    if (!place.bMoved) {
        const int transferError = int(GetLastError());
        const int backError = XSetAside::putBack(place.aside, folderBytes, nameBytes);
        if (backError) {
            strError = QStringLiteral("旧文件未能放回原名（%1），现保留为 %2")
                           .arg(reasonText(backError), QFile::decodeName(place.aside.path));
            return -1;
        }
        return failWith(transferError);
    }
    return 0;
}
