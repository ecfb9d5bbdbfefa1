// The image facts the picture pane shows, read through the one loader of the metadata library,
// which checks the file's kind and turns every error of the library into a result.

#include "timesrc/imagefacts.h"

#include <QFile>

#include <string>

#include "timesrc/exiv2loader.h"

int readImageFacts(const QString &filePath, XImageFacts &facts, int iWanted)
{
    facts = XImageFacts();
    const QByteArray encoded = QFile::encodeName(filePath);
    if (encoded.isEmpty())
        return -1;
    XExiv2Loader loader;
    // HEIF, AVIF and CR3 carry Exif and previews too: always read, whatever the list shows.
    int code = loader.load(std::string(encoded.constData(), size_t(encoded.size())), true);
    if (code == 0)
        code = loader.readFacts(facts, iWanted);
    if (code < 0)
        facts = XImageFacts();
    facts.strKind = QString::fromLatin1(loader.kindName());
    facts.bOtherKind = loader.isOtherKind();
    facts.strProblem = loader.errorMessage();
    return code < 0 ? -1 : 0;
}
