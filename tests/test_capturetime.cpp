// Capture time: the Exif reader on real files and the parser of capture texts.

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.h"
#include "timesrc/capturetime.h"

namespace {

// Catches what is written to file descriptor 2 while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(m_file.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QByteArray text()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

class TestCaptureTime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readDates_data();
    void readDates();
    void noExif_data();
    void noExif();
    void unreadable_data();
    void unreadable();
    void anySize_data();
    void anySize();
    void nonAsciiName();
    void moreTypes_data();
    void moreTypes();
    void damagedMovie_data();
    void damagedMovie();
    void refusedContent_data();
    void refusedContent();
    void rawPreview_data();
    void rawPreview();
    void crashFixtures_data();
    void crashFixtures();
    void trimNonDigits_data();
    void trimNonDigits();
    void removeLeadingNonNumbers_data();
    void removeLeadingNonNumbers();
    void parse_data();
    void parse();
    void systemTime_data();
    void systemTime();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
    int m_count = 0;
};

void TestCaptureTime::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestCaptureTime::readDates_data()
{
    QTest::addColumn<bool>("png");
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("digitized");
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("padding");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("tag"); ///< where the text came from

    const QString early = t("2019:12:31 09:00:00");
    const QString late = t("2020:01:01 10:00:00");
    const QString a = t("2018:05:06 07:08:09");
    QTest::newRow("O later than D") << false << late << early << a << 0 << late << int(CaptureTagOriginal);
    QTest::newRow("D later than O") << false << early << late << a << 0 << late << int(CaptureTagDigitized);
    QTest::newRow("O later than D, png") << true << late << early << QString() << 0 << late << int(CaptureTagOriginal);
    QTest::newRow("only D") << false << QString() << early << QString() << 0 << early << int(CaptureTagDigitized);
    QTest::newRow("only O") << false << late << QString() << QString() << 0 << late << int(CaptureTagOriginal);
    QTest::newRow("only A") << false << QString() << QString() << a << 0 << a << int(CaptureTagImage);
    QTest::newRow("only A, png") << true << QString() << QString() << a << 0 << a << int(CaptureTagImage);
    QTest::newRow("camera-sized block") << false << late << late << a << 30000 << late << int(CaptureTagDigitized);
    QTest::newRow("10-character O stays")
        << false << t("2018:05:06") << QString() << t("2019:01:01 00:00:00") << 0 << t("2018:05:06") << int(CaptureTagOriginal);
    QTest::newRow("short O gives way to A")
        << false << t("2018:05") << QString() << t("2019:01:01 00:00:00") << 0 << t("2019:01:01 00:00:00") << int(CaptureTagImage);
    QTest::newRow("10-character A not taken")
        << false << t("2018:05") << QString() << t("2019:01:01") << 0 << t("2018:05") << int(CaptureTagOriginal);
    QTest::newRow("padded with spaces")
        << false << t("  2021:02:03 04:05:06  ") << QString() << QString() << 0 << t("2021:02:03 04:05:06") << int(CaptureTagOriginal);
    QTest::newRow("letters around, separators kept")
        << false << t("at 2021-02-03T04:05:06Z") << QString() << QString() << 0 << t("2021-02-03T04:05:06") << int(CaptureTagOriginal);
    // Untrimmed, "A2019..." would sort after "2020...".
    QTest::newRow("trimmed before comparing")
        << false << late << (QLatin1Char('A') + early) << QString() << 0 << late << int(CaptureTagOriginal);
    QTest::newRow("no digits at all")
        << false << t("unknown") << QString() << t("    ") << 0 << QString() << int(CaptureTagNone);
}

void TestCaptureTime::readDates()
{
    QFETCH(bool, png);
    QFETCH(QString, original);
    QFETCH(QString, digitized);
    QFETCH(QString, image);
    QFETCH(int, padding);
    QFETCH(QString, expected);
    QFETCH(int, tag);

    const Fixtures::ExifDates dates{original, digitized, image};
    const QString file = path(QStringLiteral("dates%1.%2").arg(++m_count).arg(png ? t("png") : t("jpg")));
    QVERIFY(png ? Fixtures::writePng(file, dates) : Fixtures::writeJpeg(file, dates, padding));
    if (padding > 0)
        QVERIFY(QFileInfo(file).size() > padding);

    QString text = t("stale");
    int from = -1;
    QCOMPARE(readCaptureTime(file, text, false, &from), 0);
    QCOMPARE(text, expected);
    QCOMPARE(from, tag);
}

void TestCaptureTime::noExif_data()
{
    QTest::addColumn<bool>("png");
    QTest::newRow("jpeg") << false;
    QTest::newRow("png") << true;
}

void TestCaptureTime::noExif()
{
    QFETCH(bool, png);
    const QString file = path(png ? t("plain.png") : t("plain.jpg"));
    QVERIFY(png ? Fixtures::writePng(file) : Fixtures::writeJpeg(file));

    QString text = t("stale");
    QCOMPARE(readCaptureTime(file, text), 0);
    QCOMPARE(text, QString());
}

void TestCaptureTime::unreadable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("mayRead"); // a damaged file may still give its metadata

    QTest::newRow("text file named .jpg") << t("note.jpg") << QByteArray("just some text\n") << false;
    QTest::newRow("empty file") << t("empty.jpg") << QByteArray() << false;
    QTest::newRow("missing file") << t("missing.jpg") << QByteArray() << false;
    QTest::newRow("folder") << t("folder.jpg") << QByteArray() << false;
    QTest::newRow("name cut by a NUL") << t("before-nul.jpg") + QChar(0) + t("x") << QByteArray() << false;
    QTest::newRow("Exif segment longer than the file")
        << t("bad-segment.jpg") << QByteArray("\xFF\xD8\xFF\xE1\xFF\xF0" "Exif\0\0II*\0", 16) << true;
    // An IFD whose entries point far beyond the block: Exiv2 would complain on stderr.
    QTest::newRow("damaged Exif directory")
        << t("bad-ifd.jpg")
        << (QByteArray("\xFF\xD8\xFF\xE1\x00\x40" "Exif\0\0" "II*\0" "\x08\0\0\0" "\x05\0"
                       "\x0F\x01" "\x02\0" "\xFF\xFF\xFF\x00" "\x10\0\0\0", 34)
            + QByteArray(80, '\0'))
        << true;
    // A pipe must not make the reader wait for a writer; named as a movie it goes to the movie
    // reader first.
    QTest::newRow("pipe named .jpg") << t("pipe.jpg") << QByteArray() << false;
    QTest::newRow("pipe named .mp4") << t("pipe.mp4") << QByteArray() << false;
    QTest::newRow("truncated in the Exif block") << t("cut-exif.jpg") << QByteArray("exif") << true;
    QTest::newRow("truncated in the picture") << t("cut-picture.jpg") << QByteArray("picture") << true;
}

void TestCaptureTime::unreadable()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, mayRead);

    const QString file = path(name);
    if (name == t("folder.jpg")) {
        QVERIFY(QDir(m_dir.path()).mkdir(name));
    } else if (name.startsWith(t("cut-"))) {
        // A tagged camera-sized JPEG cut inside its Exif block or inside the picture data.
        const QString whole = path(t("whole.jpg"));
        QVERIFY(Fixtures::writeJpeg(whole, {t("2021:02:03 04:05:06"), {}, {}}, 20000));
        QFile in(whole);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        QVERIFY(Fixtures::writeBytes(file, all.left(bytes == "exif" ? 200 : all.size() - 100)));
    } else if (name.startsWith(t("pipe"))) {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
    } else if (name.contains(QChar(0))) {
        QVERIFY(Fixtures::writeJpeg(path(name.section(QChar(0), 0, 0)), {t("2021:02:03 04:05:06"), {}, {}}));
    } else if (name != t("missing.jpg")) {
        QVERIFY(Fixtures::writeBytes(file, bytes));
    }

    QString text = t("stale");
    int code = 0;
    QByteArray errors;
    {
        StderrCapture capture;
        code = readCaptureTime(file, text, name.endsWith(t(".mp4")));
        errors = capture.text();
    }
    QVERIFY2(errors.isEmpty(), errors.constData());
    if (mayRead && code == 0) {
        QVERIFY(text.isEmpty() || text == t("2021:02:03 04:05:06"));
    } else {
        QCOMPARE(code, -1);
        QCOMPARE(text, QString());
    }
}

void TestCaptureTime::anySize_data()
{
    QTest::addColumn<int>("size");
    // Small files are read whole in one go, larger ones piece by piece: the same text either way.
    QTest::newRow("small") << 0;
    QTest::newRow("256 KiB less one byte") << 256 * 1024 - 1;
    QTest::newRow("256 KiB") << 256 * 1024;
    QTest::newRow("256 KiB and one byte") << 256 * 1024 + 1;
    QTest::newRow("3 MiB") << 3 * 1024 * 1024;
}

void TestCaptureTime::anySize()
{
    QFETCH(int, size);
    const QString file = path(QStringLiteral("size%1.jpg").arg(size));
    QVERIFY(Fixtures::writeJpeg(file, {t("2021:02:03 04:05:06"), {}, {}}, 20000));
    // Bytes after the end of the picture, as some cameras leave them, make up the size.
    QFile out(file);
    QVERIFY(out.open(QIODevice::Append));
    if (size > out.size())
        QVERIFY(out.write(QByteArray(size - int(out.size()), '\x55')) > 0);
    out.close();
    QVERIFY(size == 0 || QFileInfo(file).size() == size);
    QString text;
    int from = -1;
    QCOMPARE(readCaptureTime(file, text, false, &from), 0);
    QCOMPARE(text, t("2021:02:03 04:05:06"));
    QCOMPARE(from, int(CaptureTagOriginal));
}

void TestCaptureTime::nonAsciiName()
{
    const QString file = path(t("照片 2021年 été.jpg"));
    QVERIFY(Fixtures::writeJpeg(file, {{}, t("2021:02:03 04:05:06"), {}}));
    QString text;
    QCOMPARE(readCaptureTime(file, text), 0);
    QCOMPARE(text, t("2021:02:03 04:05:06"));
}

void TestCaptureTime::moreTypes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("heifBrand"); // empty: a movie; "dng": a DNG
    QTest::addColumn<QByteArray>("movieBrand");
    QTest::addColumn<int>("version");
    QTest::addColumn<QDateTime>("created"); // movie header, UTC; invalid: 0
    QTest::addColumn<QByteArray>("appleDate");
    QTest::addColumn<QByteArray>("day");
    QTest::addColumn<bool>("more");
    QTest::addColumn<QString>("expected");       // as written ...
    QTest::addColumn<QDateTime>("expectedUtc"); // ... or, when valid, this instant in local time

    const auto utc = [](int y, int mo, int d, int h, int mi, int s = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    const QDateTime none;
    const QByteArray no;
    const QString empty;
    QTest::newRow("mp4, header version 0")
        << t("a.mp4") << no << QByteArray("isom") << 0 << utc(2021, 3, 14, 7, 30) << no << no << true << empty
        << utc(2021, 3, 14, 7, 30);
    QTest::newRow("mov, header version 1 (64-bit times)")
        << t("a.mov") << no << QByteArray("qt  ") << 1 << utc(2021, 7, 1, 12, 0) << no << no << true << empty
        << utc(2021, 7, 1, 12, 0);
    QTest::newRow("3gp, next year in some zones")
        << t("a.3gp") << no << QByteArray("3gp4") << 0 << utc(2020, 12, 31, 23, 30) << no << no << true << empty
        << utc(2020, 12, 31, 23, 30);
    QTest::newRow("QuickTime without a file-type box")
        << t("old.mov") << no << QByteArray() << 0 << utc(2019, 5, 1, 10, 0) << no << no << true << empty
        << utc(2019, 5, 1, 10, 0);
    QTest::newRow("zero creation time") << t("zero.mp4") << no << QByteArray("isom") << 0 << none << no << no
                                        << true << empty << none;
    QTest::newRow("creation time before 1990")
        << t("old.mp4") << no << QByteArray("isom") << 1 << utc(1989, 12, 31, 23, 59, 59) << no << no << true
        << empty << none;
    // A damaged 64-bit header time would file the movie under an impossible year.
    QTest::newRow("creation time in the year 20231")
        << t("far.mov") << no << QByteArray("qt  ") << 1 << utc(20231, 5, 6, 12, 0) << no << no << true << empty
        << none;
    const int year = QDate::currentDate().year();
    QTest::newRow("creation time in the year after next")
        << t("next2.mp4") << no << QByteArray("isom") << 0 << utc(year + 2, 1, 1, 12, 0) << no << no << true
        << empty << none;
    QTest::newRow("creation time late next year")
        << t("next.mp4") << no << QByteArray("isom") << 0 << utc(year + 1, 12, 30, 12, 0) << no << no << true
        << empty << utc(year + 1, 12, 30, 12, 0);
    QTest::newRow("creation date far ahead, header taken")
        << t("ahead.mov") << no << QByteArray("qt  ") << 0 << utc(2021, 6, 1, 6, 15)
        << QByteArray("2999-06-01T08:15:00+0200") << QByteArray("2998-06-01T09:00:00Z") << true << empty
        << utc(2021, 6, 1, 6, 15);
    // A date with its own UTC offset is the wall-clock time where the movie was taken.
    QTest::newRow("QuickTime creation date with its offset")
        << t("phone.mov") << no << QByteArray("qt  ") << 0 << utc(2021, 6, 1, 6, 15)
        << QByteArray("2021-06-01T08:15:00+0200") << QByteArray("2021-06-01T09:00:00+0200") << true
        << t("2021:06:01 08:15:00") << none;
    QTest::newRow("day with its offset") << t("cam.mp4") << no << QByteArray("mp42") << 0 << none << no
                                         << QByteArray("2020-05-06T07:08:09+08:00") << true
                                         << t("2020:05:06 07:08:09") << none;
    QTest::newRow("header before a day in UTC")
        << t("b.mp4") << no << QByteArray("mp42") << 0 << utc(2021, 3, 14, 7, 30) << no
        << QByteArray("2020-05-06T07:08:09Z") << true << empty << utc(2021, 3, 14, 7, 30);
    QTest::newRow("day in UTC") << t("c.mp4") << no << QByteArray("mp42") << 0 << none << no
                                << QByteArray("2020-05-06T07:08:09Z") << true << empty << utc(2020, 5, 6, 7, 8, 9);
    QTest::newRow("heic") << t("a.heic") << QByteArray("heic") << no << 0 << none << no << no << true
                          << t("2021:03:14 02:30:00") << none;
    QTest::newRow("avif") << t("a.avif") << QByteArray("avif") << no << 0 << none << no << no << true
                          << t("2021:03:14 02:30:00") << none;
    QTest::newRow("dng") << t("a.dng") << QByteArray("dng") << no << 0 << none << no << no << true
                         << t("2021:03:14 02:30:00") << none;
    // Unless asked, these files give no capture text, as before.
    QTest::newRow("heic, not asked") << t("b.heic") << QByteArray("heic") << no << 0 << none << no << no << false
                                     << empty << none;
    QTest::newRow("mp4, not asked") << t("d.mp4") << no << QByteArray("isom") << 0 << utc(2021, 3, 14, 7, 30)
                                    << no << no << false << empty << none;
}

void TestCaptureTime::moreTypes()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, heifBrand);
    QFETCH(QByteArray, movieBrand);
    QFETCH(int, version);
    QFETCH(QDateTime, created);
    QFETCH(QByteArray, appleDate);
    QFETCH(QByteArray, day);
    QFETCH(bool, more);
    QFETCH(QString, expected);
    QFETCH(QDateTime, expectedUtc);

    const QString file = path(name);
    if (heifBrand == "dng") {
        QVERIFY(Fixtures::writeDng(file, {t("2021:03:14 02:30:00"), t("2021:01:01 00:00:00"), {}}));
    } else if (!heifBrand.isEmpty()) {
        QVERIFY(Fixtures::writeHeif(file, {t("2021:03:14 02:30:00"), t("2021:01:01 00:00:00"), {}}, heifBrand));
    } else {
        Fixtures::MovieTags tags;
        tags.brand = movieBrand;
        tags.headerVersion = version;
        tags.creation = created.isValid() ? Fixtures::movieSeconds(created) : 0;
        tags.appleDate = appleDate;
        tags.day = day;
        QVERIFY(Fixtures::writeMovie(file, tags));
    }
    if (expectedUtc.isValid())
        expected = expectedUtc.toLocalTime().toString(t("yyyy:MM:dd hh:mm:ss"));

    QString text = t("stale");
    QCOMPARE(readCaptureTime(file, text, more), 0);
    QCOMPARE(text, expected);
}

void TestCaptureTime::damagedMovie_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("headerTime"); // the header's time is read all the same

    const auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (24 - 8 * i));
        return b;
    };
    const QByteArray ftyp = be32(16) + "ftypisom" + be32(0);
    // A movie header created 2021-03-14 07:30:00 UTC.
    const QByteArray mvhd = be32(20) + "mvhd" + be32(0) + be32(3698551800u) + be32(0);
    QTest::newRow("no movie box") << ftyp + be32(16) + "mdat" + QByteArray(8, 'x') << -1 << false;
    QTest::newRow("movie box past the end") << ftyp + be32(0x7FFFFFF0) + "moov" + mvhd << -1 << false;
    QTest::newRow("64-bit size past the end")
        << ftyp + be32(1) + "mdat" + be32(0x80000000) + be32(0) + be32(28) + "moov" + mvhd << -1 << false;
    QTest::newRow("box smaller than its header")
        << ftyp + be32(4) + "mdat" + be32(28) + "moov" + mvhd << -1 << false;
    QTest::newRow("header too short")
        << ftyp + be32(14) + "moov" + be32(6) + "mvhd" + QByteArray(2, '\0') << 0 << false;
    QTest::newRow("damaged box after the header") << ftyp + be32(36) + "moov" + mvhd + be32(0xFFFFFF00) + "udta"
                                                  << 0 << true;
    QTest::newRow("key entry size past its box")
        << ftyp + be32(64) + "moov" + mvhd + be32(36) + "meta" + be32(28) + "keys" + be32(0) + be32(1)
               + be32(0xFFFFFFF0) + "mdtacom."
        << 0 << true;
}

void TestCaptureTime::damagedMovie()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, code);
    QFETCH(bool, headerTime);
    const QString file = path(QStringLiteral("damaged%1.mp4").arg(++m_count));
    QVERIFY(Fixtures::writeBytes(file, bytes));
    QString text = t("stale");
    QCOMPARE(readCaptureTime(file, text, true), code);
    const QDateTime created(QDate(2021, 3, 14), QTime(7, 30), Qt::UTC);
    QCOMPARE(text, headerTime ? created.toLocalTime().toString(t("yyyy:MM:dd hh:mm:ss")) : QString());
}

void TestCaptureTime::refusedContent_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("more");
    QTest::addColumn<QString>("problem");

    const auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (24 - 8 * i));
        return b;
    };
    // The first bytes of each kind, then some filler: enough for a reader chosen by content
    // to take the file for its own.
    const QByteArray asf = QByteArray("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16)
        + QByteArray("\xFF\x0F\0\0\0\0\0\0\x05\0\0\0\x01\x02", 14) + QByteArray(3900, '\xA1');
    const QByteArray matroska = QByteArray("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82\x88"
                                           "matroska\x18\x53\x80\x67\x01\0\0\0\0\0\0\xFF",
                                           40)
        + QByteArray("\x15\x49\xA9\x66\x80\x2A\xD7\xB1\x80", 9) + QByteArray(1800, '\0');
    const QByteArray quickTime = be32(20) + "ftypqt  " + be32(0) + "qt  " + be32(0xFFFFFFF0u) + "moov" + be32(12)
        + "mvhd" + QByteArray(4, '\x01');
    const QString video = t("文件内容是 MP4/QuickTime 视频，不是图片");
    QTest::newRow("ASF content named .jpg") << t("asf.jpg") << asf << false << t("文件内容是 ASF/WMV 视频，不是图片");
    QTest::newRow("Matroska content named .jpg")
        << t("mkv.jpg") << matroska << false << t("文件内容是 Matroska 视频，不是图片");
    QTest::newRow("Matroska content named .JPEG, more types")
        << t("mkv2.JPEG") << matroska << true << t("文件内容是 Matroska 视频，不是图片");
    QTest::newRow("QuickTime-like content named .jpg") << t("qt.jpg") << quickTime << false << video;
    QTest::newRow("QuickTime-like content named .png, more types") << t("qt.png") << quickTime << true << video;
    QTest::newRow("old QuickTime named .jpg")
        << t("old.jpg") << be32(8) + "wide" + be32(0x7FFFFFFF) + "mdat" << false << video;
    QTest::newRow("AVI named .jpg") << t("avi.jpg") << QByteArray("RIFF\x10\0\0\0AVI LIST\x04\0\0\0", 20) << false
                                    << t("文件内容是 AVI 视频，不是图片");
    QTest::newRow("GIF named .png") << t("gif.png") << QByteArray("GIF89a\x01\0\x01\0\0\0\0;", 14) << false
                                    << t("文件内容是 GIF 图片，不读取这种格式");
    QTest::newRow("text named .jpg") << t("note.jpg") << QByteArray("just some text\n") << false
                                     << t("文件内容不是可读取的图片格式");
    QTest::newRow("empty file") << t("empty.jpg") << QByteArray() << false << t("文件是空的");
    QTest::newRow("damaged JPEG") << t("cut.jpg") << QByteArray("\xFF\xD8\xFF\xE1\xFF\xF0" "Exif\0\0MM\0*\0\0\0\x08\xFF", 19)
                                  << false << t("JPEG 图像已损坏");
}

void TestCaptureTime::refusedContent()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, more);
    QFETCH(QString, problem);

    const QString file = path(name);
    QVERIFY(Fixtures::writeBytes(file, bytes));
    QString text = t("stale");
    XCaptureInfo info;
    info.iTag = CaptureTagMovie;
    int code = 0;
    QByteArray errors;
    {
        StderrCapture capture;
        code = readCaptureTime(file, text, more, &info);
        errors = capture.text();
    }
    QVERIFY2(errors.isEmpty(), errors.constData());
    if (problem == t("JPEG 图像已损坏") && code == 0) // a damaged file may still be read
        return;
    QCOMPARE(code, -1);
    QCOMPARE(text, QString());
    QCOMPARE(info.strProblem, problem);
    QCOMPARE(info.iTag, int(CaptureTagNone));
}

void TestCaptureTime::rawPreview_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("fault"); // 0 none, 1 picture past the end, 2 no picture at all
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("problem");

    const QString taken = t("2021:03:14 02:30:00");
    QTest::newRow("RAF") << QByteArray("raf") << 0 << 0 << taken << QString();
    QTest::newRow("RAF, picture past the end") << QByteArray("raf") << 1 << -1 << QString() << t("RAF 图像已损坏");
    QTest::newRow("RW2") << QByteArray("rw2") << 0 << 0 << taken << QString();
    QTest::newRow("RW2, picture past the end") << QByteArray("rw2") << 1 << -1 << QString() << t("RW2 图像已损坏");
    QTest::newRow("RW2 without a picture") << QByteArray("rw2") << 2 << 0 << QString() << QString();
}

void TestCaptureTime::rawPreview()
{
    QFETCH(QByteArray, kind);
    QFETCH(int, fault);
    QFETCH(int, code);
    QFETCH(QString, expected);
    QFETCH(QString, problem);

    // The camera's JPEG inside a RAW file holds its Exif dates.
    const QString jpegFile = path(QStringLiteral("inner%1.jpg").arg(++m_count));
    QVERIFY(Fixtures::writeJpeg(jpegFile, {t("2021:03:14 02:30:00"), {}, {}}));
    QFile in(jpegFile);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray jpeg = in.readAll();
    const auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (24 - 8 * i));
        return b;
    };
    const auto le = [](quint32 v, int n) {
        QByteArray b(n, '\0');
        for (int i = 0; i < n; ++i)
            b[i] = char(v >> (8 * i));
        return b;
    };
    const quint32 length = quint32(jpeg.size()) + (fault == 1 ? 100 : 0);
    QByteArray bytes;
    if (kind == "raf") {
        bytes = QByteArray("FUJIFILMCCD-RAW 0201FF383501") + QByteArray(84 - 28, ' ');
        bytes += be32(100) + be32(length) + QByteArray(8, '\0');
        bytes += jpeg;
    } else {
        // A directory of one entry: tag 0x2E, type 7 (bytes), the length and where they are.
        bytes = QByteArray("IIU\0", 4) + le(8, 4) + le(1, 2);
        bytes += le(fault == 2 ? 0x2F : 0x2E, 2) + le(7, 2) + le(length, 4) + le(26, 4) + le(0, 4);
        bytes += jpeg;
    }
    const QString file = path(QStringLiteral("raw%1.%2").arg(m_count).arg(QString::fromLatin1(kind)));
    QVERIFY(Fixtures::writeBytes(file, bytes));
    QString text = t("stale");
    XCaptureInfo info;
    QCOMPARE(readCaptureTime(file, text, true, &info), code);
    QCOMPARE(text, expected);
    QCOMPARE(info.strProblem, problem);
}

void TestCaptureTime::crashFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("more");
    // Files that crashed, aborted or hung a reader of Exiv2 when it chose the reader by their
    // content (a Matroska file that fails an assertion, an ASF file read without end), and any
    // input the fuzzer (bench/fuzz_capturetime) found to end the reader.
    const QString folder = QFINDTESTDATA("data/capture");
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        for (const bool more : {false, true})
            QTest::newRow(qPrintable(info.fileName() + (more ? t(", more types") : QString())))
                << info.filePath() << more;
    }
}

void TestCaptureTime::crashFixtures()
{
    QFETCH(QString, file);
    QFETCH(bool, more);
    QString text = t("stale");
    XCaptureInfo info;
    int code = 0;
    QByteArray errors;
    {
        StderrCapture capture;
        code = readCaptureTime(file, text, more, &info);
        errors = capture.text();
    }
    QVERIFY2(errors.isEmpty(), errors.constData());
    QVERIFY(code == 0 || code == -1);
    if (code < 0) {
        QCOMPARE(text, QString());
        QVERIFY(!info.strProblem.isEmpty());
    }
}

void TestCaptureTime::trimNonDigits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("removed");

    QTest::newRow("both ends") << QByteArray(" x2021:02:03 04:05:06\n ") << QByteArray("2021:02:03 04:05:06") << 4;
    QTest::newRow("inner characters stay") << QByteArray("a1b2c") << QByteArray("1b2") << 2;
    QTest::newRow("digits only") << QByteArray("2021") << QByteArray("2021") << 0;
    QTest::newRow("no digits") << QByteArray("abc") << QByteArray() << 3;
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0;
    // Only ASCII digits count: an Arabic-Indic three is two bytes that go.
    QTest::newRow("non-ASCII digit") << QByteArray("\xD9\xA3" "7") << QByteArray("7") << 2;
}

void TestCaptureTime::trimNonDigits()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QFETCH(int, removed);

    std::string bytes(text.constData(), size_t(text.size()));
    QCOMPARE(::trimNonDigits(bytes), removed);
    QCOMPARE(QByteArray(bytes.data(), qsizetype(bytes.size())), expected);
}

void TestCaptureTime::removeLeadingNonNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("removed");

    QTest::newRow("letters") << t("abc12") << t("12") << 3;
    QTest::newRow("number first") << t("12a") << t("12a") << 0;
    QTest::newRow("empty") << QString() << QString() << 0;
    QTest::newRow("no number") << t("年月日") << QString() << 3;
    QTest::newRow("decimal digit Nd") << t("x٣1") << t("٣1") << 1;
    QTest::newRow("letter number Nl") << t("-Ⅻ") << t("Ⅻ") << 1;
    QTest::newRow("other number No") << t("  ½") << t("½") << 2;
    QTest::newRow("digit beyond the BMP") << t("a𝟎1") << t("𝟎1") << 1;
    QTest::newRow("letter beyond the BMP") << t("𝐀1") << t("1") << 1;
}

void TestCaptureTime::removeLeadingNonNumbers()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(int, removed);

    QCOMPARE(::removeLeadingNonNumbers(text), removed);
    QCOMPARE(text, expected);
}

void TestCaptureTime::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid: no valid date

    const QDateTime feb3(QDate(2021, 2, 3), QTime(4, 5, 6));
    const QDateTime midnight(QDate(2021, 2, 3), QTime(0, 0));
    QTest::newRow("Exif form") << t("2021:02:03 04:05:06") << feb3;
    QTest::newRow("ISO form") << t("2021-02-03T04:05:06") << feb3;
    QTest::newRow("no separators") << t("20210203040506") << feb3;
    QTest::newRow("leading text, short fields") << t("on 2021/2/3 at 4.5.6 h") << feb3;
    QTest::newRow("date only") << t("2021:02:03") << midnight;
    QTest::newRow("digits beyond a field start the next") << t("202102031") << QDateTime(QDate(2021, 2, 3), QTime(1, 0));
    QTest::newRow("hour 24 is midnight") << t("2021:02:03 24:00:00") << midnight;
    QTest::newRow("minute 60 is midnight") << t("2021:02:03 10:60:00") << midnight;
    QTest::newRow("month 13") << t("2021:13:01 10:00:00") << QDateTime();
    QTest::newRow("30 February") << t("2021:02:30 10:00:00") << QDateTime();
    QTest::newRow("day missing") << t("2021:02") << QDateTime();
    QTest::newRow("all zero") << t("0000:00:00 00:00:00") << QDateTime();
    QTest::newRow("empty") << QString() << QDateTime();
    // Numeric but not a decimal the conversion knows: the field counts as 0.
    QTest::newRow("full-width year") << t("２０２１:02:03") << QDateTime();
}

void TestCaptureTime::parse()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);

    const QDateTime parsed = parseCaptureTime(text);
    if (!expected.isValid()) {
        QVERIFY(!parsed.date().isValid());
        return;
    }
    QCOMPARE(parsed.timeSpec(), Qt::LocalTime);
    QCOMPARE(parsed.date(), expected.date());
    QCOMPARE(parsed.time(), expected.time());
}

void TestCaptureTime::systemTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QDateTime>("utc"); // invalid: refused by the year test

    const auto utc = [](int y, int mo, int d, int h, int mi) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC);
    };
    const QString newYear = t("2020:12:31 23:30:00");
    QTest::newRow("new year's eve, ahead of UTC") << newYear << t("Asia/Shanghai") << utc(2020, 12, 31, 15, 30);
    QTest::newRow("new year's eve, behind UTC") << newYear << t("America/New_York") << utc(2021, 1, 1, 4, 30);
    QTest::newRow("new year's eve, UTC") << newYear << t("UTC") << utc(2020, 12, 31, 23, 30);
    const QString summer = t("2021:07:01 12:00:00");
    QTest::newRow("summer time, ahead") << summer << t("Asia/Shanghai") << utc(2021, 7, 1, 4, 0);
    QTest::newRow("summer time, behind") << summer << t("America/New_York") << utc(2021, 7, 1, 16, 0);
    QTest::newRow("summer time, UTC") << summer << t("UTC") << utc(2021, 7, 1, 12, 0);
    QTest::newRow("hour 24, ahead") << t("2021:02:03 24:00:00") << t("Asia/Shanghai") << utc(2021, 2, 2, 16, 0);
    // New York springs forward from 2:00 EST to 3:00 EDT on 14 March 2021 and falls back from
    // 2:00 EDT to 1:00 EST on 7 November 2021.
    QTest::newRow("in the spring gap") << t("2021:03:14 02:30:00") << t("America/New_York") << utc(2021, 3, 14, 7, 30);
    QTest::newRow("start of the spring gap")
        << t("2021:03:14 02:00:00") << t("America/New_York") << utc(2021, 3, 14, 7, 0);
    QTest::newRow("in the repeated hour")
        << t("2021:11:07 01:30:00") << t("America/New_York") << utc(2021, 11, 7, 5, 30);
    QTest::newRow("after the repeated hour")
        << t("2021:11:07 02:00:00") << t("America/New_York") << utc(2021, 11, 7, 7, 0);
    QTest::newRow("invalid date") << t("2021:02:30 10:00:00") << QString() << QDateTime();
}

void TestCaptureTime::systemTime()
{
    QFETCH(QString, text);
    QFETCH(QString, zone);
    QFETCH(QDateTime, utc);

    if (!zone.isEmpty() && zone != QString::fromLocal8Bit(qgetenv("TZ")))
        QSKIP("expectation for another time zone");

    const SYSTEMTIME st = parseCaptureSystemTime(text);
    if (!utc.isValid()) {
        QVERIFY(st.wYear < 1990 || st.wYear > 3000);
        return;
    }
    QCOMPARE(int(st.wYear), utc.date().year());
    QCOMPARE(int(st.wMonth), utc.date().month());
    QCOMPARE(int(st.wDay), utc.date().day());
    QCOMPARE(int(st.wDayOfWeek), utc.date().dayOfWeek()); // Monday 1 to Sunday 7
    QCOMPARE(int(st.wHour), utc.time().hour());
    QCOMPARE(int(st.wMinute), utc.time().minute());
    QCOMPARE(int(st.wSecond), utc.time().second());
    QCOMPARE(int(st.wMilliseconds), 0);
    // The parsed date-time is that instant too.
    QCOMPARE(parseCaptureTime(text).toUTC(), utc);
}

QTEST_GUILESS_MAIN(TestCaptureTime)
#include "test_capturetime.moc"
