// The clash's compare of two files: the platform's, on their disk paths.

#include "engine/xcontents.h"

#include "platform/contents.h"
#include "platform/diskpath.h"

bool sameContents(const QString &a, const QString &b)
{
    // A link under the destination name is never the library's copy of the photo: what it points
    // at may be the source itself, or anything outside the library, and skipping would leave the
    // library with only a link.
    QByteArray pa, pb;
    return toLocalPath(a, pa) && toLocalPath(b, pb) && platform::sameBytes(pa, pb, false);
}
