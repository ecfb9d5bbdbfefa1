// Names from the capture time and files that move together, through the pass the window and the
// command line run: each clash option under a rule, a burst of five in one second in shuffled
// list orders, a Live Photo across midnight (by content identifier and by name), a RAW with its
// JPEG and an edited HEIC with its original and AAE. Every tidy is first previewed row by row,
// and undone back to the very tree it started from.

#include <QtTest>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <vector>

#include "engine/xgroups.h"
#include "engine/xpassrun.h"
#include "engine/xprediction.h"
#include "passfixture.h"
#include "rules/namerule.h"
#include "rules/pathtext.h"
#include "rules/timeshift.h"
#include "timesrc/namefacts.h"

namespace {

/// The rows of a test pass: every record kept, so each row can be looked at afterwards.
class Rows : public XPassRows
{
public:
    explicit Rows(const QStringList &paths) : m_paths(paths)
    {
        for (const QString &p : paths) {
            m_records.push_back(std::make_unique<XFileRecord>());
            m_records.back()->fiSrc = QFileInfo(p);
        }
    }
    int count() const override { return int(m_paths.size()); }
    QString path(int i) const override { return m_paths.at(i); }
    XFileRecord *record(int i) override { return m_records.at(size_t(i)).get(); }

    QStringList m_paths;
    std::vector<std::unique_ptr<XFileRecord>> m_records;
};

struct Codes : XPassObserver {
    QList<int> codes;
    void rowFinished(int, XFileRecord *, int iCode) override { codes << iCode; }
};

/// What one row came to: "sub/name" where it goes, or "skip" with the reason.
QString rowText(const XFileRecord &r, int code, bool preview)
{
    const bool skipped = preview ? r.iPredict == OutcomeSkip : code == 1;
    if (skipped)
        return QStringLiteral("skip ") + r.strSkipReason;
    if (preview ? (r.iPredict == OutcomeFail || r.iPredict == OutcomeUnreadable) : code < 0)
        return QStringLiteral("fail ") + r.strError;
    return r.strDstSub + QLatin1Char('/') + r.strDstFinal;
}

/// Writes the facts of a burst or a Live Photo still into a JPEG written by the fixtures.
bool tag(const QString &path, const QString &subSec, const QString &model, const QByteArray &contentId = {})
{
    try {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        if (!subSec.isEmpty())
            exif["Exif.Photo.SubSecTimeOriginal"] = subSec.toStdString();
        if (!model.isEmpty())
            exif["Exif.Image.Model"] = model.toStdString();
        if (!contentId.isEmpty()) {
            // An Apple maker note: its header, big-endian, one entry (0x0011, ASCII) pointing
            // past the directory at the identifier.
            QByteArray note("Apple iOS\0\0\x01MM", 14);
            const auto be16 = [&note](int v) { note += char(v >> 8); note += char(v & 255); };
            const auto be32 = [&be16](quint32 v) { be16(int(v >> 16)); be16(int(v & 0xffff)); };
            be16(1);
            be16(0x11);
            be16(2);
            be32(quint32(contentId.size() + 1));
            be32(14 + 2 + 12 + 4);
            be32(0);
            note += contentId + '\0';
            exif["Exif.Image.Make"] = "Apple";
            Exiv2::DataValue value(reinterpret_cast<const Exiv2::byte *>(note.constData()), long(note.size()));
            exif["Exif.Photo.MakerNote"] = value;
        }
        image->writeMetadata();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

class TestNames : public QObject, public Passes::Fixture
{
    Q_OBJECT

    QString src() const { return path(QStringLiteral("src")); }
    QString dst() const { return path(QStringLiteral("dst")); }

    XPath settings(const QString &rule, int clash = FileExistsRename) const
    {
        XPath s;
        s.SrcPath = src();
        s.DstPath = dst();
        s.FileNameRule = rule;
        s.FileExistsOpt = clash;
        s.MoreFileTypes = true;
        // Moves: the undo must give every file its own name back.
        s.KeepSrcFile = false;
        s.PathRuleTime = 9; // yyyyMMdd
        s.PathRuleTimeStr = pathRuleFormat(9);
        return s;
    }

    /// Previews, then tidies the paths in this order; each row's outcome, which the preview
    /// must have foretold, and the journal's file.
    /// before: the tree once previewed (reading a photo may set its access time), which the undo
    /// must give back.
    QStringList previewAndTidy(const XPath &s, const QStringList &paths, QString *journal = nullptr,
                               QStringList *notes = nullptr, QStringList *before = nullptr)
    {
        Rows preview(paths);
        Codes previewCodes;
        XPassRun(XPassRun::Preview, s).run(preview, previewCodes);
        if (before)
            *before = Passes::snapshot(path(QString()));
        Rows tidy(paths);
        Codes tidyCodes;
        const XPassSummary summary = XPassRun(XPassRun::Tidy, s).run(tidy, tidyCodes);
        if (journal)
            *journal = summary.strJournalFile;
        QStringList out;
        for (int i = 0; i < paths.size(); ++i) {
            const QString foretold = rowText(*preview.m_records[size_t(i)], previewCodes.codes.value(i), true);
            const QString done = rowText(*tidy.m_records[size_t(i)], tidyCodes.codes.value(i), false);
            if (foretold != done)
                return {QStringLiteral("row %1: preview %2, tidy %3").arg(i).arg(foretold, done)};
            out << done;
            if (notes)
                *notes << preview.m_records[size_t(i)]->strNote;
        }
        return out;
    }

    /// Undoes the pass and compares the whole tree with what it was before.
    void undoExactly(const QString &journal, const QStringList &before)
    {
        QVERIFY(!journal.isEmpty());
        Passes::Report report;
        QCOMPARE(undo(journal, report), 0);
        QCOMPARE(Passes::snapshot(path(QString())), before);
    }

    bool jpeg(const QString &rel, const QString &when, int padding = 0)
    {
        const QString file = src() + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(file).path());
        return Fixtures::writeJpeg(file, {when, QString(), QString()}, padding);
    }

private slots:
    void initTestCase() { Fixture::initTestCase(); }
    void init()
    {
        Fixture::init();
        QDir().mkpath(src());
        QDir().mkpath(dst());
    }
    void cleanup() { Fixture::cleanup(); }
    void cleanupTestCase() { Fixture::cleanupTestCase(); }

    void ruleWithEachClashOption_data();
    void ruleWithEachClashOption();
    void burstKeepsItsOrder();
    void livePhotoAcrossMidnight_data();
    void livePhotoAcrossMidnight();
    void rawWithItsJpeg_data();
    void rawWithItsJpeg();
    void editedHeicWithItsAae();
    void editedHeicAloneWithItsAae_data();
    void editedHeicAloneWithItsAae();
    void correctedTimesNameTheFile();
    void contentIdentifiers();
};

void TestNames::ruleWithEachClashOption_data()
{
    QTest::addColumn<int>("clash");
    QTest::addColumn<bool>("sameBytes");
    QTest::addColumn<QStringList>("expected");
    const QString taken = QStringLiteral("20240305/20240305_070809.jpg");
    QTest::newRow("skip") << int(FileExistsSkip) << false
                          << QStringList{QStringLiteral("skip ") + sameNameReason(), QStringLiteral("20240305/20240305_070810.jpg")};
    QTest::newRow("rename") << int(FileExistsRename) << false
                            << QStringList{QStringLiteral("20240305/20240305_070809-1.jpg"), QStringLiteral("20240305/20240305_070810.jpg")};
    QTest::newRow("overwrite") << int(FileExistsOverwrite) << false
                               << QStringList{taken, QStringLiteral("20240305/20240305_070810.jpg")};
    QTest::newRow("skip same, same") << int(FileExistsSkipSame) << true
                                     << QStringList{QStringLiteral("skip ") + sameContentsReason(), QStringLiteral("20240305/20240305_070810.jpg")};
    QTest::newRow("skip same, other") << int(FileExistsSkipSame) << false
                                      << QStringList{QStringLiteral("20240305/20240305_070809-1.jpg"), QStringLiteral("20240305/20240305_070810.jpg")};
}

void TestNames::ruleWithEachClashOption()
{
    QFETCH(int, clash);
    QFETCH(bool, sameBytes);
    QFETCH(QStringList, expected);
    QVERIFY(jpeg(QStringLiteral("IMG_0001.jpg"), QStringLiteral("2024:03:05 07:08:09")));
    QVERIFY(jpeg(QStringLiteral("IMG_0002.jpg"), QStringLiteral("2024:03:05 07:08:10")));
    // What the rule's name already holds at the destination.
    QDir().mkpath(dst() + QStringLiteral("/20240305"));
    const QString there = dst() + QStringLiteral("/20240305/20240305_070809.jpg");
    if (sameBytes)
        QVERIFY(QFile::copy(src() + QStringLiteral("/IMG_0001.jpg"), there));
    else
        QVERIFY(Fixtures::writeBytes(there, "another photo"));
    QStringList before;
    QString journal;
    const QStringList rows = previewAndTidy(settings(fileNameRuleForm(1), clash),
                                            {src() + QStringLiteral("/IMG_0001.jpg"), src() + QStringLiteral("/IMG_0002.jpg")},
                                            &journal, nullptr, &before);
    QCOMPARE(rows, expected);
    undoExactly(journal, before);
}

// Five shots of one second, their sub-seconds out of the order of their names, in three list
// orders: the same names every time, in the order they were taken.
void TestNames::burstKeepsItsOrder()
{
    const QStringList names{"DSC_0105.jpg", "DSC_0101.jpg", "DSC_0104.jpg", "DSC_0102.jpg", "DSC_0103.jpg"};
    const QStringList subSecs{"05", "41", "12", "87", "63"};
    for (int i = 0; i < names.size(); ++i) {
        QVERIFY(jpeg(names.at(i), QStringLiteral("2024:03:05 07:08:09"), i + 1));
        QVERIFY(tag(src() + QLatin1Char('/') + names.at(i), subSecs.at(i), QStringLiteral("X100")));
    }
    // And one more in the next second, numbered from 1 again.
    QVERIFY(jpeg(QStringLiteral("DSC_0106.jpg"), QStringLiteral("2024:03:05 07:08:10")));
    QStringList before;
    // By sub-second: 0105 (05), 0104 (12), 0101 (41), 0103 (63), 0102 (87).
    const QHash<QString, QString> expected{
        {"DSC_0105.jpg", "20240305/20240305_070809_01_X100.jpg"}, {"DSC_0104.jpg", "20240305/20240305_070809_02_X100.jpg"},
        {"DSC_0101.jpg", "20240305/20240305_070809_03_X100.jpg"}, {"DSC_0103.jpg", "20240305/20240305_070809_04_X100.jpg"},
        {"DSC_0102.jpg", "20240305/20240305_070809_05_X100.jpg"}, {"DSC_0106.jpg", "20240305/20240305_070810_01_.jpg"}};
    QStringList order = names;
    order << QStringLiteral("DSC_0106.jpg");
    for (int run = 0; run < 3; ++run) {
        std::rotate(order.begin(), order.begin() + 2, order.end());
        if (run == 2)
            std::reverse(order.begin(), order.end());
        QStringList paths;
        for (const QString &n : std::as_const(order))
            paths << src() + QLatin1Char('/') + n;
        QString journal;
        const QStringList rows =
            previewAndTidy(settings(QStringLiteral("yyyyMMdd_HHmmss_{seq}_{camera}")), paths, &journal, nullptr, &before);
        QCOMPARE(rows.size(), order.size());
        for (int i = 0; i < order.size(); ++i)
            QCOMPARE(rows.at(i), expected.value(order.at(i)));
        undoExactly(journal, before);
    }
}

void TestNames::livePhotoAcrossMidnight_data()
{
    QTest::addColumn<bool>("byIdentifier");
    QTest::newRow("content identifier") << true;
    QTest::newRow("name and time") << false;
}

// The still at 23:59:58 local time, its movie's clock (UTC) three seconds later, in the next
// day here: the movie goes into the still's folder under the still's name, with its own times.
void TestNames::livePhotoAcrossMidnight()
{
    QFETCH(bool, byIdentifier);
    const QByteArray id = "4C1D6A7E-2B3F-4E55-9A1B-0C2D3E4F5A6B";
    QVERIFY(jpeg(QStringLiteral("IMG_0007.JPG"), QStringLiteral("2024:03:05 23:59:58")));
    QVERIFY(tag(src() + QStringLiteral("/IMG_0007.JPG"), QString(), QStringLiteral("iPhone 15"), byIdentifier ? id : QByteArray()));
    Fixtures::MovieTags movie;
    movie.brand = "qt  ";
    movie.creation = Fixtures::movieSeconds(QDateTime(QDate(2024, 3, 6), QTime(0, 0, 1)).toUTC());
    if (byIdentifier)
        movie.contentId = id;
    // By its identifier the movie pairs whatever its name; by name it must share the stem.
    const QString movieName = byIdentifier ? QStringLiteral("IMG_0007 (2).MOV") : QStringLiteral("IMG_0007.MOV");
    QVERIFY(Fixtures::writeMovie(src() + QLatin1Char('/') + movieName, movie));
    QStringList before;
    for (const QString &rule : {QString(), fileNameRuleForm(1)}) {
        QString journal;
        QStringList notes;
        XPath s = settings(rule);
        s.FileModTimeSrc = TimeSourcePhoto;
        // The movie first in the list: it still follows the still.
        const QStringList rows = previewAndTidy(s, {src() + QLatin1Char('/') + movieName,
                                                                  src() + QStringLiteral("/IMG_0007.JPG")},
                                                &journal, &notes, &before);
        const QString stem = rule.isEmpty() ? fileStem(movieName) : QStringLiteral("20240305_235958");
        QCOMPARE(rows, (QStringList{QStringLiteral("20240305/") + stem + QStringLiteral(".MOV"),
                                    QStringLiteral("20240305/") + (rule.isEmpty() ? QStringLiteral("IMG_0007") : stem)
                                        + QStringLiteral(".JPG")}));
        QCOMPARE(notes.first(), followsText(QStringLiteral("IMG_0007.JPG")));
        // Each keeps its own time: the movie's is its own clock's, in the next day.
        const QString folder = dst() + QStringLiteral("/20240305/");
        QCOMPARE(QFileInfo(folder + rows.first().section(QLatin1Char('/'), 1)).lastModified(),
                 QDateTime(QDate(2024, 3, 6), QTime(0, 0, 1)));
        QCOMPARE(QFileInfo(folder + rows.last().section(QLatin1Char('/'), 1)).lastModified(),
                 QDateTime(QDate(2024, 3, 5), QTime(23, 59, 58)));
        undoExactly(journal, before);
    }
    // Apart, the movie files itself by its own day.
    Rows alone({src() + QLatin1Char('/') + movieName});
    Codes codes;
    XPassRun(XPassRun::Preview, settings(QString())).run(alone, codes);
    QCOMPARE(alone.m_records[0]->strDstSub, QStringLiteral("20240306"));
}

// A camera's RAW and JPEG of one second move as one: one stem, one folder, and when either new
// name is taken both are numbered alike (or both skipped), whichever of them comes first.
void TestNames::rawWithItsJpeg_data()
{
    QTest::addColumn<QString>("takenName");
    QTest::addColumn<int>("clash");
    QTest::addColumn<QStringList>("expected");
    const QStringList renamed{QStringLiteral("20240305/20240305_120000-1.JPG"), QStringLiteral("20240305/20240305_120000-1.DNG")};
    const QStringList skipped{QStringLiteral("skip ") + sameNameReason(),
                              QStringLiteral("skip ") + groupSkipReason(QStringLiteral("IMG_0003.JPG"))};
    QTest::newRow("JPEG's name, rename") << "20240305_120000.JPG" << int(FileExistsRename) << renamed;
    QTest::newRow("RAW's name, rename") << "20240305_120000.DNG" << int(FileExistsRename) << renamed;
    QTest::newRow("JPEG's name, skip") << "20240305_120000.JPG" << int(FileExistsSkip) << skipped;
    QTest::newRow("RAW's name, skip") << "20240305_120000.DNG" << int(FileExistsSkip) << skipped;
    QTest::newRow("RAW's name, skip same") << "20240305_120000.DNG" << int(FileExistsSkipSame) << renamed;
    QTest::newRow("free") << QString() << int(FileExistsSkip)
                          << QStringList{QStringLiteral("20240305/20240305_120000.JPG"), QStringLiteral("20240305/20240305_120000.DNG")};
}

void TestNames::rawWithItsJpeg()
{
    QFETCH(QString, takenName);
    QFETCH(int, clash);
    QFETCH(QStringList, expected);
    QVERIFY(Fixtures::writeDng(src() + QStringLiteral("/IMG_0003.DNG"), {QStringLiteral("2024:03:05 12:00:00"), {}, {}}));
    QVERIFY(jpeg(QStringLiteral("IMG_0003.JPG"), QStringLiteral("2024:03:05 12:00:00")));
    QDir().mkpath(dst() + QStringLiteral("/20240305"));
    if (!takenName.isEmpty())
        QVERIFY(Fixtures::writeBytes(dst() + QStringLiteral("/20240305/") + takenName, "taken"));
    QStringList before;
    const QStringList paths{src() + QStringLiteral("/IMG_0003.JPG"), src() + QStringLiteral("/IMG_0003.DNG")};
    QString journal;
    QCOMPARE(previewAndTidy(settings(fileNameRuleForm(1), clash), paths, &journal, nullptr, &before), expected);
    undoExactly(journal, before);
}

// An edited version beside its original: one stem, the edited one marked, the adjustment file
// following the original under the new stem.
void TestNames::editedHeicWithItsAae()
{
    QVERIFY(Fixtures::writeHeif(src() + QStringLiteral("/IMG_1234.HEIC"), {QStringLiteral("2024:03:05 18:30:00"), {}, {}}));
    QVERIFY(Fixtures::writeHeif(src() + QStringLiteral("/IMG_E1234.HEIC"), {QStringLiteral("2024:03:05 18:30:00"), {}, {}}));
    QVERIFY(Fixtures::writeBytes(src() + QStringLiteral("/IMG_1234.AAE"), "<plist/>"));
    // The movie of the edited Live Photo, a second after the still.
    Fixtures::MovieTags movie;
    movie.brand = "qt  ";
    movie.creation = Fixtures::movieSeconds(QDateTime(QDate(2024, 3, 5), QTime(18, 30, 1)).toUTC());
    QVERIFY(Fixtures::writeMovie(src() + QStringLiteral("/IMG_E1234.MOV"), movie));
    QStringList before;
    QString journal;
    QStringList notes;
    QCOMPARE(previewAndTidy(settings(fileNameRuleForm(3)),
                            {src() + QStringLiteral("/IMG_E1234.HEIC"), src() + QStringLiteral("/IMG_E1234.MOV"),
                             src() + QStringLiteral("/IMG_1234.HEIC")},
                            &journal, &notes, &before),
             (QStringList{QStringLiteral("20240305/20240305_183000_IMG_1234_E.HEIC"),
                          QStringLiteral("20240305/20240305_183000_IMG_1234_E.MOV"),
                          QStringLiteral("20240305/20240305_183000_IMG_1234.HEIC")}));
    QVERIFY(QFileInfo::exists(dst() + QStringLiteral("/20240305/20240305_183000_IMG_1234.AAE")));
    QCOMPARE(notes.first(), followsText(QStringLiteral("IMG_1234.HEIC")));
    undoExactly(journal, before);
}

// An edited version alone, its original deleted on the phone: the adjustment file of the
// original's name goes with it, keeping the original's stem (or taking the new one).
void TestNames::editedHeicAloneWithItsAae_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("heic");
    QTest::addColumn<QString>("aae");
    QTest::newRow("names kept") << QString() << "IMG_E1234.HEIC" << "IMG_1234.AAE";
    QTest::newRow("rule") << fileNameRuleForm(1) << "20240305_183000.HEIC" << "20240305_183000.AAE";
}

void TestNames::editedHeicAloneWithItsAae()
{
    QFETCH(QString, rule);
    QFETCH(QString, heic);
    QFETCH(QString, aae);
    QVERIFY(Fixtures::writeHeif(src() + QStringLiteral("/IMG_E1234.HEIC"), {QStringLiteral("2024:03:05 18:30:00"), {}, {}}));
    QVERIFY(Fixtures::writeBytes(src() + QStringLiteral("/IMG_1234.AAE"), "<plist/>"));
    QStringList before;
    QString journal;
    QCOMPARE(previewAndTidy(settings(rule), {src() + QStringLiteral("/IMG_E1234.HEIC")}, &journal, nullptr, &before),
             QStringList{QStringLiteral("20240305/") + heic});
    QVERIFY(QFileInfo::exists(dst() + QStringLiteral("/20240305/") + aae));
    QVERIFY(!QFileInfo::exists(src() + QStringLiteral("/IMG_1234.AAE")));
    undoExactly(journal, before);
}

// The time that names the folder names the file: a date from the file's name, a camera clock's
// correction.
void TestNames::correctedTimesNameTheFile()
{
    QVERIFY(Fixtures::writeJpeg(src() + QStringLiteral("/IMG_20210305_081530.jpg")));
    QVERIFY(jpeg(QStringLiteral("a.jpg"), QStringLiteral("2024:03:05 23:30:00")));
    XPath s = settings(fileNameRuleForm(1));
    s.DateFromFileName = true;
    s.TimeShifts = cameraKey(QString(), src()) + QStringLiteral("=+01:00:00");
    QStringList before;
    QString journal;
    QCOMPARE(previewAndTidy(s, {src() + QStringLiteral("/IMG_20210305_081530.jpg"), src() + QStringLiteral("/a.jpg")},
                            &journal, nullptr, &before),
             // The shift is the folder's unknown camera's: both files have it.
             (QStringList{QStringLiteral("20210305/20210305_091530.jpg"), QStringLiteral("20240306/20240306_003000.jpg")}));
    undoExactly(journal, before);
}

// The readers of Apple's content identifier take what is there and nothing past the bytes.
void TestNames::contentIdentifiers()
{
    QByteArray note("Apple iOS\0\0\x01MM\0\x01\0\x11\0\x02\0\0\0\x04" "ABC\0" "\0\0\0\0", 34);
    QCOMPARE(appleMakerNoteContentId(reinterpret_cast<const unsigned char *>(note.constData()), size_t(note.size())),
             QStringLiteral("ABC"));
    // Every cut of the note, and an offset pointing past its end, give nothing or the text.
    for (int cut = 0; cut < note.size(); ++cut)
        appleMakerNoteContentId(reinterpret_cast<const unsigned char *>(note.constData()), size_t(cut));
    QByteArray far = note;
    far[21] = '\x40';
    far[25] = '\x7f';
    QCOMPARE(appleMakerNoteContentId(reinterpret_cast<const unsigned char *>(far.constData()), size_t(far.size())), QString());
    Fixtures::MovieTags movie;
    movie.contentId = "ID-1";
    const QString file = src() + QStringLiteral("/m.mov");
    QVERIFY(Fixtures::writeMovie(file, movie));
    QCOMPARE(quickTimeContentId(file), QStringLiteral("ID-1"));
    QFile whole(file);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    for (int cut = 0; cut < bytes.size(); cut += 3) {
        QVERIFY(Fixtures::writeBytes(file, bytes.left(cut)));
        QVERIFY(quickTimeContentId(file).isEmpty() || cut >= bytes.size() - 4);
    }
}

QTEST_GUILESS_MAIN(TestNames)
#include "test_names.moc"
