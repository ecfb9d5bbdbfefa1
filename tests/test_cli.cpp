// Runs the real kadrelo-cli on a small real folder tree: its output form, its settings handling,
// its exit status and what a tidy does on disk. The engine's own rules are tested elsewhere.

#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/fanotify.h>
#include <termios.h>
#include <unistd.h>

#include "fixtures.h"
#include "programrun.h"
#include "rules/xpath.h"

namespace {

using Run = Fixtures::ProgramRun;

const QString ExifDate = QStringLiteral("2021:02:03 04:05:06");
// Names that the output must escape: a tab with a backslash, and a line feed.
const QString TabName = QStringLiteral("tab\there\\x.jpg");
const QString FeedName = QStringLiteral("line\nfeed.jpg");

/// A complete configuration: the defaults with the given members changed.
QByteArray fullConfig(const QJsonObject &changes)
{
    QJsonObject object;
    XPath().toJson(object);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson();
}

/// Runs the program with its standard output on the write end of a pipe; the caller owns the
/// read end. The pipe holds one page, so the program cannot run far ahead of its reader.
struct PipedRun {
    QProcess process;
    int readEnd = -1;

    bool start(const QString &workDir, const QStringList &args)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        readEnd = fds[0];
        const int writeEnd = fds[1];
        process.setWorkingDirectory(workDir);
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        process.start(QStringLiteral(KADRELO_CLI), args);
        ::close(writeEnd);
        return process.waitForStarted();
    }

    void closeReadEnd()
    {
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }

    ~PipedRun() { closeReadEnd(); }
};

/// Whether the main thread of process pid sits in a write to its standard output (which only
/// lasts while that pipe is full); false when the system cannot tell.
bool blockedWritingOutput(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return fields.size() > 1 && fields.at(0) == QByteArray::number(SYS_write) && fields.at(1) == "0x1";
}

/// Whether sig is still waiting to be delivered to process pid, by its /proc status.
bool signalPending(qint64 pid, int sig)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false; // gone
    const quint64 bit = quint64(1) << (sig - 1);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit)
                return true;
        }
    }
    return false;
}

/// Every entry below root with what an undo must give back: type and permission bits, and for
/// files the bytes and the modification and access times to the nanosecond.
QStringList treeState(const QString &root)
{
    QStringList state;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat sb;
        if (::lstat(QFile::encodeName(path).constData(), &sb) != 0)
            return {QStringLiteral("unreadable ") + path};
        QString line = path.mid(root.size()) + QStringLiteral(" mode=%1").arg(sb.st_mode, 0, 8);
        if (S_ISREG(sb.st_mode)) {
            // Read without moving the access time on, which is part of what is compared.
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOATIME | O_CLOEXEC);
            QFile file;
            if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                return {QStringLiteral("unreadable ") + path};
            line += QStringLiteral(" bytes=%1 mtime=%2.%3 atime=%4.%5")
                        .arg(QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex()))
                        .arg(sb.st_mtim.tv_sec).arg(sb.st_mtim.tv_nsec)
                        .arg(sb.st_atim.tv_sec).arg(sb.st_atim.tv_nsec);
        }
        state << line;
    }
    state.sort();
    return state;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QTemporaryDir state;
    QString work, src, dst;

    /// asNobody: the program runs as the user nobody, for whom permission bits count even when
    /// the tests run as root.
    Run run(const QStringList &args, const QString &workDir = {}, bool asNobody = false)
    {
        const auto nobody = [] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(127);
        };
        return Fixtures::runProgram(QStringLiteral(KADRELO_CLI), args, workDir.isEmpty() ? work : workDir,
                                    asNobody ? std::function<void()>(nobody) : std::function<void()>());
    }

    /// Rows of the output, each split into its columns; row 0 is the header.
    static QList<QStringList> rows(const QByteArray &out)
    {
        QList<QStringList> result;
        QString text = QString::fromUtf8(out);
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        for (const QString &line : text.split(QLatin1Char('\n')))
            result << line.split(QLatin1Char('\t'));
        return result;
    }

    static QString escaped(QString text)
    {
        return text.replace(QLatin1Char('\\'), QStringLiteral("\\x5c"))
            .replace(QLatin1Char('\t'), QStringLiteral("\\x09"))
            .replace(QLatin1Char('\n'), QStringLiteral("\\x0a"));
    }

    static QStringList fileNames(const QList<QStringList> &table)
    {
        QStringList names;
        for (int i = 1; i < table.size(); ++i)
            names << table.at(i).value(1);
        return names;
    }

    /// A fresh source tree and an empty destination below a fresh working folder.
    void makeTree()
    {
        QDir(tmp.path()).removeRecursively();
        QVERIFY(QDir().mkpath(tmp.path()));
        work = tmp.filePath(QStringLiteral("work"));
        src = tmp.filePath(QStringLiteral("src"));
        dst = tmp.filePath(QStringLiteral("dst"));
        QVERIFY(QDir().mkpath(work));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/sub")));
        const Fixtures::ExifDates dates{ExifDate, {}, {}};
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a.jpg"), dates));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/bad.jpg"), "not an image"));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + TabName, dates));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + FeedName, dates));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/notes.txt"), "text"));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/sub/c.JPG")));
    }

    QStringList baseArgs() const
    {
        return {QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                QStringLiteral("--set"), QStringLiteral("PathRuleTime=7")};
    }

private slots:
    // Reading ahead changes no row: the same table with no readers and with several, for a
    // preview and for a tidy whose names clash within the pass and with the destination.
    void readAheadChangesNoRow_data()
    {
        QTest::addColumn<bool>("tidy");
        QTest::newRow("preview") << false;
        QTest::newRow("tidy") << true;
    }

    void readAheadChangesNoRow()
    {
        QFETCH(bool, tidy);
        const Fixtures::ExifDates dates{ExifDate, {}, {}};
        const auto layOut = [&] {
            makeTree();
            for (int i = 0; i < 12; ++i) {
                const QString folder = src + QStringLiteral("/f%1").arg(i % 3);
                QVERIFY(QDir().mkpath(folder));
                QVERIFY(Fixtures::writeJpeg(folder + QStringLiteral("/same.jpg"), dates));
                QVERIFY(Fixtures::writeJpeg(folder + QStringLiteral("/own%1.jpg").arg(i), dates));
            }
            QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
            QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/same.jpg"), "taken"));
        };
        const QStringList args = baseArgs()
            + QStringList{QStringLiteral("--set"), QStringLiteral("FileExistsOpt=1"),
                          tidy ? QStringLiteral("tidy") : QStringLiteral("preview")};
        // Folder, name, destination folder and name, and the result: the columns a tidy settles.
        const auto settled = [](const QByteArray &out) {
            QList<QStringList> table = rows(out);
            for (QStringList &row : table)
                row = QStringList{row.value(0), row.value(1), row.value(2), row.value(3), row.value(9)};
            return table;
        };
        layOut();
        qputenv("KADRELO_READAHEAD", "0");
        const Run inTurn = run(args);
        qunsetenv("KADRELO_READAHEAD");
        QCOMPARE(inTurn.exitCode, 1); // bad.jpg
        for (const QByteArray threads : {"1", "3", "16"}) {
            if (tidy)
                layOut();
            qputenv("KADRELO_READAHEAD_THREADS", threads);
            const Run ahead = run(args);
            qunsetenv("KADRELO_READAHEAD_THREADS");
            QCOMPARE(ahead.exitCode, inTurn.exitCode);
            QCOMPARE(ahead.err, inTurn.err);
            if (tidy)
                QCOMPARE(settled(ahead.out), settled(inTurn.out));
            else
                QCOMPARE(ahead.out, inTurn.out);
        }
        QVERIFY(inTurn.out.contains("same-3.jpg"));
    }

    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        // The journals and the trash of the runs' passes (the program inherits the environment)
        // stay in a folder of their own on the tests' file system.
        QVERIFY(state.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.filePath(QStringLiteral("state"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(state.filePath(QStringLiteral("data"))));
    }
    void init() { makeTree(); }

    // The setting written only while set is still a setting of the command line: the phone and
    // camera files are listed with it, and a configuration holding it is taken as complete.
    void moreFileTypesFromSetAndConfig()
    {
        QVERIFY(Fixtures::writeHeif(src + QStringLiteral("/b.HEIC"), {ExifDate, {}, {}}));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/b.xmp"), "<x/>"));
        const QStringList images{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"), escaped(FeedName),
                                 escaped(TabName), QStringLiteral("c.JPG")};
        const QStringList list{QStringLiteral("--set"), QStringLiteral("SrcPath=") + src, QStringLiteral("list")};
        Run r = run(list);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(fileNames(rows(r.out)), images);
        r = run(QStringList{QStringLiteral("--set"), QStringLiteral("MoreFileTypes=true")} + list);
        QCOMPARE(r.exitCode, 0);
        QStringList more = images;
        more.insert(1, QStringLiteral("b.HEIC"));
        QCOMPARE(fileNames(rows(r.out)), more);
        r = run(QStringList{QStringLiteral("--set"), QStringLiteral("MoreFileTypes=yes")} + list);
        QCOMPARE(r.exitCode, 2);

        XPath settings;
        settings.MoreFileTypes = true;
        QCOMPARE(settings.saveFile(work + QStringLiteral("/Kadrelo.cfg")), 0);
        r = run(list);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(fileNames(rows(r.out)), more);
        r = run(QStringList{QStringLiteral("--set"), QStringLiteral("MoreFileTypes=false")} + list);
        QCOMPARE(fileNames(rows(r.out)), images);
    }

    // The file-name rule is a setting of the command line too, and with it the list is taken
    // whole, so that a RAW and its JPEG get one stem and a burst its order, as in the window.
    void fileNameRuleFromSet()
    {
        const QString pair = tmp.filePath(QStringLiteral("pair"));
        QVERIFY(QDir().mkpath(pair));
        QVERIFY(Fixtures::writeDng(pair + QStringLiteral("/IMG_0009.DNG"), {ExifDate, {}, {}}));
        QVERIFY(Fixtures::writeJpeg(pair + QStringLiteral("/IMG_0009.JPG"), {ExifDate, {}, {}}));
        QVERIFY(Fixtures::writeJpeg(pair + QStringLiteral("/IMG_0010.JPG"), {ExifDate, {}, {}}));
        const QStringList args{QStringLiteral("--set"), QStringLiteral("SrcPath=") + pair,
                               QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                               QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                               QStringLiteral("--set"), QStringLiteral("MoreFileTypes=true"),
                               QStringLiteral("--set"), QStringLiteral("FileNameRule=yyyyMMdd_HHmmss_{seq}")};
        const QStringList names{QStringLiteral("20210203_040506_01.DNG"), QStringLiteral("20210203_040506_01.JPG"),
                                QStringLiteral("20210203_040506_02.JPG")};
        for (const QString &command : {QStringLiteral("preview"), QStringLiteral("tidy")}) {
            const Run r = run(args + QStringList{command});
            QVERIFY2(r.exitCode == 0, r.err.constData());
            const QList<QStringList> table = rows(r.out);
            QCOMPARE(table.size(), 4);
            QStringList got;
            for (int i = 1; i < table.size(); ++i)
                got << table.at(i).value(3);
            QCOMPARE(got, names);
        }
        for (const QString &name : names)
            QVERIFY(QFileInfo::exists(dst + QStringLiteral("/2021/02/03/") + name));
    }

    // The window keeps its size and column widths in the same file: a file holding them is
    // complete for the command line, as is one without them.
    void windowLayoutInConfigTaken()
    {
        XPath settings;
        settings.SrcPath = src;
        settings.WindowWidth = 1200;
        settings.WindowHeight = 700;
        settings.ColumnWidths = {150, 150, 150, 150, 130, 130, 130, 130, 130, 240};
        QCOMPARE(settings.saveFile(work + QStringLiteral("/Kadrelo.cfg")), 0);
        const Run r = run({QStringLiteral("list")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(fileNames(rows(r.out)), (QStringList{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"),
                                                      escaped(FeedName), escaped(TabName), QStringLiteral("c.JPG")}));
    }

    void listShowsTheSearchedFilesEscaped()
    {
        const Run r = run({QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                           QStringLiteral("list")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.value(0).join(QLatin1Char('|')),
                 QStringLiteral("原目录|原文件|新目录|新文件|原修改时间|原创建时间|照片拍摄时间|"
                                "新修改时间|新创建时间|状态"));
        const QStringList expected{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"),
                                   escaped(FeedName), escaped(TabName), QStringLiteral("c.JPG")};
        QCOMPARE(fileNames(table), expected);
        for (int i = 1; i < table.size(); ++i) {
            const QStringList &row = table.at(i);
            QCOMPARE(row.size(), 10);
            QCOMPARE(row.at(0), i < 5 ? src : src + QStringLiteral("/sub"));
            QCOMPARE(row.mid(2).join(QString()), QString());
        }
        // A missing default configuration means the defaults; it is not created either.
        QVERIFY(!QFile::exists(work + QStringLiteral("/Kadrelo.cfg")));
    }

    // A name goes out with every control byte, every byte that is not valid UTF-8 and the
    // backslash escaped as "\xHH", in the rows and in messages alike: no name can colour the
    // terminal, move its cursor or pass for another name.
    void namesEscapedInRowsAndMessages_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ESC") << QByteArray("esc\x1b[31mRED\x1b[0m.jpg") << QStringLiteral("esc\\x1b[31mRED\\x1b[0m.jpg");
        QTest::newRow("CR") << QByteArray("cr\rx.jpg") << QStringLiteral("cr\\x0dx.jpg");
        QTest::newRow("BEL") << QByteArray("bel\a.jpg") << QStringLiteral("bel\\x07.jpg");
        QTest::newRow("DEL") << QByteArray("del\x7f.jpg") << QStringLiteral("del\\x7f.jpg");
        QTest::newRow("C1 CSI") << QByteArray("c1\xc2\x9b" "31m.jpg") << QStringLiteral("c1\\xc2\\x9b31m.jpg");
        QTest::newRow("not UTF-8") << QByteArray("bad\xff.jpg") << QStringLiteral("bad\\xff.jpg");
        QTest::newRow("TAB") << QByteArray("tab\there.jpg") << QStringLiteral("tab\\x09here.jpg");
        QTest::newRow("LF") << QByteArray("line\nfeed.jpg") << QStringLiteral("line\\x0afeed.jpg");
        // A backslash is escaped too, so a name that spells an escape is not taken for one.
        QTest::newRow("backslash") << QByteArray("back\\x1b.jpg") << QStringLiteral("back\\x5cx1b.jpg");
        QTest::newRow("Chinese") << QStringLiteral("照片 一.jpg").toUtf8() << QStringLiteral("照片 一.jpg");
    }

    void namesEscapedInRowsAndMessages()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        const QString names = tmp.filePath(QStringLiteral("names"));
        QVERIFY(QDir().mkpath(names));
        const QByteArray native = QFile::encodeName(names) + '/' + name;
        QVERIFY(Fixtures::createNative(native));
        const auto remove = qScopeGuard([&native] { ::unlink(native.constData()); });
        const bool decodes = QFile::encodeName(QFile::decodeName(name)) == name;

        const Run r = run({QStringLiteral("--set"), QStringLiteral("SrcPath=") + names, QStringLiteral("list")});
        if (decodes) {
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(r.err, QByteArray());
            QCOMPARE(r.out.count('\n'), 2);
            QCOMPARE(rows(r.out).value(1).mid(0, 2), (QStringList{names, shown}));
        } else {
            // Not a row but a message, with the name's own bytes.
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(r.out.count('\n'), 1);
            QCOMPARE(QString::fromUtf8(r.err),
                     QStringLiteral("kadrelo-cli: 文件名不是有效的 UTF-8 编码: ") + names + QLatin1Char('/') + shown
                         + QLatin1Char('\n'));
            return;
        }
        // A message quoting the name: the file given as the source folder (where a backslash
        // would be a separator, as in the window).
        if (name.contains('\\'))
            return;
        const Run m = run({QStringLiteral("--set"), QStringLiteral("SrcPath=") + QFile::decodeName(native),
                           QStringLiteral("list")});
        QCOMPARE(m.exitCode, 2);
        QCOMPARE(QString::fromUtf8(m.err),
                 QStringLiteral("kadrelo-cli: 源文件夹不是文件夹: ") + names + QLatin1Char('/') + shown + QLatin1Char('\n'));
    }

    // A value outside its enumeration (or the depth spin box's range) is refused before
    // anything is done, from --set and from the configuration file, naming the key and the
    // range: read as it is, an unknown time source or folder format files every photo flat.
    void outOfRangeRefused_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("fromConfig");
        QTest::addColumn<QString>("range"); // empty: the value is taken
        const QString timeSources = QStringLiteral("0 to 3");
        QTest::newRow("PathRuleTimeSrc 9, --set") << QStringLiteral("PathRuleTimeSrc") << 9 << false << timeSources;
        QTest::newRow("PathRuleTimeSrc 9, file") << QStringLiteral("PathRuleTimeSrc") << 9 << true << timeSources;
        QTest::newRow("PathRuleTime 99, --set") << QStringLiteral("PathRuleTime") << 99 << false << QStringLiteral("0 to 14");
        QTest::newRow("PathRuleTime -1, file") << QStringLiteral("PathRuleTime") << -1 << true << QStringLiteral("0 to 14");
        QTest::newRow("FileModTimeSrc 4, file") << QStringLiteral("FileModTimeSrc") << 4 << true << timeSources;
        QTest::newRow("FileCreateTimeSrc -1, --set") << QStringLiteral("FileCreateTimeSrc") << -1 << false << timeSources;
        // The clash options are the one list that grows: its first value beyond the last.
        QTest::newRow("FileExistsOpt beyond, file")
            << QStringLiteral("FileExistsOpt") << FileExistsOptionCount << true
            << QStringLiteral("0 to %1").arg(FileExistsOptionCount - 1);
        QTest::newRow("NoOrgTimeOpr 5, --set") << QStringLiteral("NoOrgTimeOpr") << 5 << false << QStringLiteral("0 to 4");
        QTest::newRow("PathDepth -3, --set") << QStringLiteral("PathDepth") << -3 << false << QStringLiteral("0 to 9999");
        QTest::newRow("PathDepth 10000, file") << QStringLiteral("PathDepth") << 10000 << true << QStringLiteral("0 to 9999");
        QTest::newRow("custom format, --set") << QStringLiteral("PathRuleTime") << 14 << false << QString();
        QTest::newRow("current time, file") << QStringLiteral("FileModTimeSrc") << 3 << true << QString();
        QTest::newRow("NoOrgTimeOpr 4, --set") << QStringLiteral("NoOrgTimeOpr") << 4 << false << QString();
        QTest::newRow("PathDepth 9999, file") << QStringLiteral("PathDepth") << 9999 << true << QString();
    }

    void outOfRangeRefused()
    {
        QFETCH(QString, key);
        QFETCH(int, value);
        QFETCH(bool, fromConfig);
        QFETCH(QString, range);
        QStringList args{QStringLiteral("--set"), QStringLiteral("FilterText=a.jpg")};
        if (fromConfig) {
            QJsonObject changes{{QStringLiteral("SrcPath"), src}, {QStringLiteral("DstPath"), dst},
                                {QStringLiteral("PathRuleTime"), 7}};
            changes.insert(key, value);
            QVERIFY(Fixtures::writeBytes(work + QStringLiteral("/Kadrelo.cfg"), fullConfig(changes)));
        } else {
            args = baseArgs() + args;
            args << QStringLiteral("--set") << QStringLiteral("%1=%2").arg(key).arg(value);
        }
        const Run r = run(args << QStringLiteral("tidy"));
        if (range.isEmpty()) {
            QVERIFY2(r.exitCode == 0, r.err.constData());
            QCOMPARE(rows(r.out).value(1).value(9), QStringLiteral("成功"));
            return;
        }
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        const QString err = QString::fromUtf8(r.err);
        QVERIFY2(err.startsWith(QStringLiteral("kadrelo-cli: ")) && err.count(QLatin1Char('\n')) == 1, qPrintable(err));
        QVERIFY2(err.contains(key) && err.contains(range) && err.contains(QString::number(value)), qPrintable(err));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    void filterHidesNames_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("case-sensitive") << QStringLiteral("JPG") << QStringList{QStringLiteral("c.JPG")};
        QTest::newRow("anywhere") << QStringLiteral("a")
                                  << QStringList{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"),
                                                 escaped(TabName)};
        QTest::newRow("no wildcards") << QStringLiteral("*.jpg") << QStringList{};
    }

    void filterHidesNames()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, names);
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << QStringLiteral("FilterText=") + filter
                                     << QStringLiteral("list"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(fileNames(rows(r.out)), names);
    }

    void previewComputesWithoutTouchingFiles()
    {
        // Backslashes in the folder paths are read as separators, as the window does.
        QString dstBackslashed = dst;
        dstBackslashed.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << QStringLiteral("DstPath=") + dstBackslashed
                                     << QStringLiteral("preview"));
        QCOMPARE(r.exitCode, 1); // bad.jpg cannot be read
        QCOMPARE(r.err, QByteArray());
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 6);
        const QStringList a = table.at(1);
        QCOMPARE(a.size(), 10);
        QCOMPARE(a.at(2), dst + QStringLiteral("/2021/02/03"));
        QCOMPARE(a.at(3), QStringLiteral("a.jpg"));
        QCOMPARE(a.at(6), ExifDate);
        QVERIFY(!a.at(7).isEmpty());
        QCOMPARE(a.at(9), QString());
        // The unreadable file: its expected outcome, and no destination.
        const QStringList bad = table.at(2);
        QCOMPARE(bad.at(1), QStringLiteral("bad.jpg"));
        QCOMPARE(bad.at(9), QStringLiteral("无法读取"));
        QCOMPARE(bad.at(2), QString());
        QCOMPARE(bad.at(3), QString());
        QCOMPARE(table.at(4).at(3), escaped(TabName));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    // The preview names the "-N" name the tidy will give and says so; the tidy's column 3 is the
    // name the file got. --why adds the time that named the folder as an eleventh column.
    void previewPredictsTheTidy()
    {
        const QString day = dst + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(day));
        QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/a.jpg"), "taken"));
        const QStringList args = baseArgs() << QStringLiteral("--set") << QStringLiteral("FileExistsOpt=1")
                                            << QStringLiteral("--set") << QStringLiteral("FilterText=a.jpg");
        const Run preview = run(QStringList(args) << QStringLiteral("--why") << QStringLiteral("preview"));
        QCOMPARE(preview.exitCode, 0);
        QList<QStringList> table = rows(preview.out);
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.at(0).size(), 11);
        QCOMPARE(table.at(1).size(), 11);
        QCOMPARE(table.at(1).at(3), QStringLiteral("a-1.jpg"));
        QCOMPARE(table.at(1).at(9), QStringLiteral("将改名"));
        QCOMPARE(table.at(1).at(10), QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal"));
        QVERIFY(!QFile::exists(day + QStringLiteral("/a-1.jpg")));

        const Run tidy = run(QStringList(args) << QStringLiteral("tidy"));
        QCOMPARE(tidy.exitCode, 0);
        table = rows(tidy.out);
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.at(1).size(), 11); // the tidy's reason column: a success notes its new name
        QCOMPARE(table.at(1).at(10), QStringLiteral("已改名为 a-1.jpg"));
        QCOMPARE(table.at(1).at(3), QStringLiteral("a-1.jpg"));
        QCOMPARE(table.at(1).at(9), QStringLiteral("成功"));
        QVERIFY(QFile::exists(day + QStringLiteral("/a-1.jpg")));
    }

    // Every skipped row says why: at the end of the --why column of a preview and a tidy, and in
    // the tidy's 原因 column with or without --why. Its 新目录 is "—" (it goes to no folder), and
    // the columns stay where they are.
    void skippedRowsSayWhy_data()
    {
        QTest::addColumn<QString>("layout"); ///< taken, same, undated or in place
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("why");
        const QString exif = QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal；");
        const QString set = QStringLiteral("--set");
        QTest::newRow("name taken, skip option")
            << QStringLiteral("taken") << QStringList{set, QStringLiteral("FileExistsOpt=0")}
            << QStringLiteral("目标处已有同名文件") << exif + QStringLiteral("目标处已有同名文件");
        QTest::newRow("same file, skip-same option")
            << QStringLiteral("same") << QStringList{set, QStringLiteral("FileExistsOpt=3")}
            << QStringLiteral("目标处已有相同的文件") << exif + QStringLiteral("目标处已有相同的文件");
        // The time's reason says it already.
        QTest::newRow("no capture time")
            << QStringLiteral("undated") << QStringList{set, QStringLiteral("NoOrgTimeOpr=0")}
            << QStringLiteral("没有拍摄时间") << QStringLiteral("没有拍摄时间，跳过");
        QTest::newRow("already in place")
            << QStringLiteral("in place") << QStringList{set, QStringLiteral("FileExistsOpt=1")}
            << QStringLiteral("文件已在目标位置") << exif + QStringLiteral("文件已在目标位置");
    }

    void skippedRowsSayWhy()
    {
        QFETCH(QString, layout);
        QFETCH(QStringList, extra);
        QFETCH(QString, reason);
        QFETCH(QString, why);
        const QString day = dst + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(day));
        QString name = QStringLiteral("a.jpg");
        QStringList args = baseArgs() + extra;
        if (layout == QLatin1String("taken")) {
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/a.jpg"), "taken"));
        } else if (layout == QLatin1String("same")) {
            QVERIFY(QFile::copy(src + QStringLiteral("/a.jpg"), day + QStringLiteral("/a.jpg")));
        } else if (layout == QLatin1String("undated")) {
            name = QStringLiteral("c.JPG");
        } else {
            // The destination is the source folder, and the photo lies where it would go.
            name = QStringLiteral("in.jpg");
            QVERIFY(QDir().mkpath(src + QStringLiteral("/2021/02/03")));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/2021/02/03/in.jpg"), {ExifDate, {}, {}}));
            args << QStringLiteral("--set") << QStringLiteral("DstPath=") + src;
        }
        args << QStringLiteral("--set") << QStringLiteral("FilterText=") + name;
        const auto onlyRow = [&](const Run &r, int columns) {
            const QList<QStringList> table = rows(r.out);
            if (table.size() != 2 || table.at(0).size() != columns || table.at(1).size() != columns
                || table.at(1).at(1) != name)
                qWarning("%s", r.out.constData());
            return table.size() == 2 && table.at(1).size() == columns ? table.at(1) : QStringList();
        };

        QStringList row = onlyRow(run(QStringList(args) << QStringLiteral("preview")), 10);
        QCOMPARE(row.value(9), QStringLiteral("将跳过"));
        QCOMPARE(row.value(2), QStringLiteral("—"));
        QCOMPARE(row.value(3), name);
        row = onlyRow(run(QStringList(args) << QStringLiteral("--why") << QStringLiteral("preview")), 11);
        QCOMPARE(row.value(10), why);

        const Run tidy = run(QStringList(args) << QStringLiteral("tidy"));
        QCOMPARE(tidy.exitCode, 0);
        QCOMPARE(QString::fromUtf8(tidy.err), QStringLiteral("整理完成，其中：\n成功0 \n失败0 \n跳过1\n"));
        row = onlyRow(tidy, 11);
        QCOMPARE(row.value(9), QStringLiteral("跳过"));
        QCOMPARE(row.value(10), reason);
        QCOMPARE(row.value(2), QStringLiteral("—"));
        row = onlyRow(run(QStringList(args) << QStringLiteral("--why") << QStringLiteral("tidy")), 12);
        QCOMPARE(row.value(10), why);
        QCOMPARE(row.value(11), reason);
    }

    // Rows the tidy will fail are predicted "将失败" with the tidy's own reason after the time in
    // the --why column, and claim no name: the later photos of the same name are not announced
    // as renamed, they fail in the same way.
    void previewPredictsFailures_data()
    {
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("fileInTheWay"); ///< a file named like the year folder
        QTest::addColumn<QString>("readOnly");  ///< "dst" or "src": that folder is mounted read-only
        QTest::addColumn<QString>("reason");
        QTest::newRow("format leaves the root")
            << QStringList{QStringLiteral("--set"), QStringLiteral("PathRuleTime=14"), QStringLiteral("--set"),
                           QStringLiteral("PathRuleTimeStr=../yyyy")}
            << false << QString() << QStringLiteral("目标文件夹不在目标根目录之下");
        QTest::newRow("file where a folder must go")
            << QStringList{} << true << QString() << QStringLiteral("路径中有文件挡住了文件夹");
        QTest::newRow("read-only file system") << QStringList{} << false << QStringLiteral("dst")
                                               << QStringLiteral("文件系统只读");
        QTest::newRow("times only, read-only file system")
            << QStringList{QStringLiteral("--set"), QStringLiteral("OnlyModFileTime=true")} << false
            << QStringLiteral("src") << QStringLiteral("文件系统只读");
    }

    void previewPredictsFailures()
    {
        QFETCH(QStringList, extra);
        QFETCH(bool, fileInTheWay);
        QFETCH(QString, readOnly);
        QFETCH(QString, reason);
        const Fixtures::ExifDates dates{ExifDate, {}, {}};
        for (const char *folder : {"/f1", "/f2"}) {
            QVERIFY(QDir().mkpath(src + QLatin1String(folder)));
            QVERIFY(Fixtures::writeJpeg(src + QLatin1String(folder) + QStringLiteral("/a.jpg"), dates));
        }
        if (fileInTheWay) {
            QVERIFY(QDir().mkpath(dst));
            QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021"), "not a folder"));
        }
        const QStringList args = baseArgs() + extra
            + QStringList{QStringLiteral("--set"), QStringLiteral("FileExistsOpt=1"), QStringLiteral("--set"),
                          QStringLiteral("FilterText=a.jpg"), QStringLiteral("--why")};
        // A read-only tmpfs over the destination, or the source folder bound read-only over
        // itself, mounted in a mount namespace of the run's own, which goes with it: only where
        // this user may do that.
        const auto runOn = [&](const QString &command) {
            if (readOnly.isEmpty())
                return run(QStringList(args) << command);
            const QString mount = readOnly == QLatin1String("dst")
                ? QStringLiteral("mount -t tmpfs -o ro,size=1m tmpfs \"$0\"")
                : QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"");
            QProcess process;
            process.setWorkingDirectory(work);
            process.start(QStringLiteral("unshare"),
                          QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                      QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                      mount + QStringLiteral(" || exit 99; exec \"$@\""),
                                      readOnly == QLatin1String("dst") ? dst : src, QStringLiteral(KADRELO_CLI)}
                              + args + QStringList{command});
            Run result;
            if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit) {
                result.exitCode = process.exitCode();
                result.out = process.readAllStandardOutput();
                result.err = process.readAllStandardError();
            }
            return result;
        };
        if (readOnly == QLatin1String("dst"))
            QVERIFY(QDir().mkpath(dst));
        const Run preview = runOn(QStringLiteral("preview"));
        if (!readOnly.isEmpty() && (preview.exitCode == 99 || preview.exitCode == -1 || preview.exitCode == 1))
            QSKIP("cannot mount a file system in a mount namespace of its own here");
        QCOMPARE(preview.exitCode, 0);
        const Run tidy = runOn(QStringLiteral("tidy"));
        QCOMPARE(tidy.exitCode, 1);
        const QList<QStringList> predicted = rows(preview.out);
        const QList<QStringList> done = rows(tidy.out);
        QCOMPARE(predicted.size(), 4);
        QCOMPARE(done.size(), 4);
        const QString why = QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal；") + reason;
        for (int i = 1; i < predicted.size(); ++i) {
            QCOMPARE(predicted.at(i).size(), 11);
            QCOMPARE(predicted.at(i).at(3), QStringLiteral("a.jpg"));
            QCOMPARE(predicted.at(i).at(9), QStringLiteral("将失败"));
            QCOMPARE(predicted.at(i).at(10), why);
            QCOMPARE(done.at(i).at(9), QStringLiteral("失败"));
            QCOMPARE(done.at(i).mid(0, 4), predicted.at(i).mid(0, 4));
            QCOMPARE(done.at(i).at(10), why);
        }
        // Every photo is still where it was; nothing was written beside the destination.
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/f1/a.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/f2/a.jpg")));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 fileInTheWay || readOnly == QLatin1String("dst") ? QStringList({QStringLiteral("dst"), QStringLiteral("src"), QStringLiteral("work")})
                              : QStringList({QStringLiteral("src"), QStringLiteral("work")}));
    }

    void configFileIsReadNeverWritten_data()
    {
        QTest::addColumn<int>("ruleIndex");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("folder");
        QTest::newRow("custom format kept") << 14 << QStringList{} << QStringLiteral("2021-02");
        QTest::newRow("stale text replaced") << 8 << QStringList{} << QStringLiteral("2021/02");
        QTest::newRow("override") << 8
                                  << QStringList{QStringLiteral("--set"), QStringLiteral("PathRuleTime=14"),
                                                 QStringLiteral("--set"),
                                                 QStringLiteral("PathRuleTimeStr=yyyy\tMM")}
                                  << QStringLiteral("2021\\x0902");
    }

    void configFileIsReadNeverWritten()
    {
        QFETCH(int, ruleIndex);
        QFETCH(QStringList, extra);
        QFETCH(QString, folder);
        const QByteArray text = fullConfig({{QStringLiteral("SrcPath"), src},
                                            {QStringLiteral("DstPath"), dst},
                                            {QStringLiteral("FilterText"), QStringLiteral("a.jpg")},
                                            {QStringLiteral("PathRuleTime"), ruleIndex},
                                            {QStringLiteral("PathRuleTimeStr"), QStringLiteral("yyyy-MM")}});
        const QString cfg = tmp.filePath(QStringLiteral("elsewhere.cfg"));
        QVERIFY(Fixtures::writeBytes(cfg, text));
        const Run r = run(QStringList{QStringLiteral("--config"), cfg} << extra
                                                                        << QStringLiteral("preview"));
        QCOMPARE(r.exitCode, 0);
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.at(1).at(2), dst + QLatin1Char('/') + folder);
        QFile file(cfg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), text);
        QVERIFY(!QFile::exists(work + QStringLiteral("/Kadrelo.cfg")));

        // The default file in the working folder is read the same way.
        QVERIFY(QFile::copy(cfg, work + QStringLiteral("/Kadrelo.cfg")));
        const Run byDefault = run(extra << QStringLiteral("preview"));
        QCOMPARE(byDefault.out, r.out);
    }

    void tidyMovesOrCopies_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("move") << false;
        QTest::newRow("copy") << true;
    }

    void tidyMovesOrCopies()
    {
        QFETCH(bool, keep);
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << (keep ? QStringLiteral("KeepSrcFile=true")
                                              : QStringLiteral("KeepSrcFile=false"))
                                     << QStringLiteral("tidy"));
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(QString::fromUtf8(r.err),
                 QStringLiteral("整理完成，其中：\n成功3 \n失败1 \n跳过1\n"));
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 6);
        QStringList results;
        for (int i = 1; i < table.size(); ++i)
            results << table.at(i).value(9);
        QCOMPARE(results, (QStringList{QStringLiteral("成功"), QStringLiteral("失败"),
                                       QStringLiteral("成功"), QStringLiteral("成功"),
                                       QStringLiteral("跳过")}));

        const QString day = dst + QStringLiteral("/2021/02/03/");
        for (const QString &name : {QStringLiteral("a.jpg"), TabName, FeedName}) {
            QVERIFY2(QFile::exists(day + name), qPrintable(name));
            QCOMPARE(QFile::exists(src + QLatin1Char('/') + name), keep);
        }
        QVERIFY(QFile::exists(src + QStringLiteral("/bad.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/sub/c.JPG")));
        QCOMPARE(QDir(day).entryList(QDir::Files).size(), 3);
    }

    void tidyWithoutFailureExitsZero()
    {
        const Run r = run(baseArgs() << QStringLiteral("--set") << QStringLiteral("FilterText=a.jpg")
                                     << QStringLiteral("tidy"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("整理完成，其中：\n成功1 \n失败0 \n跳过0\n"));
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/a.jpg")));
    }

    void usageAndConfigurationErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("defaultConfig");
        const QString list = QStringLiteral("list");
        const QString set = QStringLiteral("--set");
        QTest::newRow("no command") << QStringList{} << QByteArray();
        QTest::newRow("unknown command") << QStringList{QStringLiteral("move")} << QByteArray();
        QTest::newRow("two commands") << QStringList{list, QStringLiteral("tidy")} << QByteArray();
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--dry-run"), list} << QByteArray();
        QTest::newRow("set without value") << QStringList{list, set} << QByteArray();
        QTest::newRow("set without =") << QStringList{set, QStringLiteral("SrcPath"), list} << QByteArray();
        QTest::newRow("unknown key") << QStringList{set, QStringLiteral("srcpath=/x"), list} << QByteArray();
        QTest::newRow("bool as number") << QStringList{set, QStringLiteral("KeepSrcFile=1"), list} << QByteArray();
        QTest::newRow("int with fraction") << QStringList{set, QStringLiteral("PathDepth=2.5"), list} << QByteArray();
        QTest::newRow("int too big") << QStringList{set, QStringLiteral("PathDepth=2147483648"), list} << QByteArray();
        QTest::newRow("int empty") << QStringList{set, QStringLiteral("FileExistsOpt="), list} << QByteArray();
        QTest::newRow("named config missing")
            << QStringList{QStringLiteral("--config"), QStringLiteral("missing.cfg"), list} << QByteArray();
        QTest::newRow("default config broken") << QStringList{list} << QByteArray("{\"SrcPath\": ");
        QTest::newRow("default config with trailing text") << QStringList{list} << QByteArray("{} x");
        // Read whole, /dev/zero would take all memory; a FIFO would wait for a writer.
        QTest::newRow("config is a device")
            << QStringList{QStringLiteral("--config"), QStringLiteral("/dev/zero"), list} << QByteArray();
        QTest::newRow("config is a folder")
            << QStringList{QStringLiteral("--config"), QStringLiteral("."), list} << QByteArray();
    }

    void usageAndConfigurationErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, defaultConfig);
        if (!defaultConfig.isEmpty())
            QVERIFY(Fixtures::writeBytes(work + QStringLiteral("/Kadrelo.cfg"), defaultConfig));
        const Run r = run(args);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY(r.err.startsWith("kadrelo-cli: "));
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(r.err.endsWith('\n'));
    }

    // A hand-written config without a member, or with one of the wrong type, is refused and
    // named: read as false, a missing KeepSrcFile would have turned the copy into a move.
    void configMembersRequired_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QJsonValue>("value"); // null: the member is left out
        QTest::addColumn<QString>("named");
        QTest::newRow("missing") << QStringLiteral("KeepSrcFile") << QJsonValue()
                                 << QStringLiteral("KeepSrcFile missing");
        QTest::newRow("bool as number") << QStringLiteral("KeepSrcFile") << QJsonValue(1)
                                        << QStringLiteral("KeepSrcFile is not true or false");
        QTest::newRow("int as text") << QStringLiteral("FileExistsOpt") << QJsonValue(QStringLiteral("1"))
                                     << QStringLiteral("FileExistsOpt is not a whole number");
    }

    void configMembersRequired()
    {
        QFETCH(QString, member);
        QFETCH(QJsonValue, value);
        QFETCH(QString, named);
        QJsonObject object = QJsonDocument::fromJson(
                                 fullConfig({{QStringLiteral("SrcPath"), src},
                                             {QStringLiteral("DstPath"), dst},
                                             {QStringLiteral("PathRuleTime"), 7},
                                             {QStringLiteral("KeepSrcFile"), true}}))
                                 .object();
        if (value.isNull())
            object.remove(member);
        else
            object.insert(member, value);
        QVERIFY(Fixtures::writeBytes(work + QStringLiteral("/Kadrelo.cfg"), QJsonDocument(object).toJson()));
        const Run r = run({QStringLiteral("tidy")});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(r.err.startsWith("kadrelo-cli: ") && r.err.count('\n') == 1, r.err.constData());
        QVERIFY2(QString::fromUtf8(r.err).contains(named), r.err.constData());
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    // A NUL would cut the path short, so the files would go elsewhere than the setting says.
    void nulInPathRefused_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<int>("ruleIndex");
        QTest::newRow("source") << QStringLiteral("SrcPath") << 7;
        QTest::newRow("destination") << QStringLiteral("DstPath") << 7;
        QTest::newRow("custom format") << QStringLiteral("PathRuleTimeStr") << CustomPathRuleTime;
        QTest::newRow("format left from a custom one") << QStringLiteral("PathRuleTimeStr") << 7;
    }

    void nulInPathRefused()
    {
        QFETCH(QString, member);
        QFETCH(int, ruleIndex);
        QJsonObject changes{{QStringLiteral("SrcPath"), src},
                            {QStringLiteral("DstPath"), dst},
                            {QStringLiteral("PathRuleTime"), ruleIndex},
                            {QStringLiteral("PathRuleTimeStr"), QStringLiteral("yyyy")}};
        changes.insert(member, changes.value(member).toString() + QChar(0) + QStringLiteral("/x"));
        const QByteArray config = fullConfig(changes);
        QVERIFY(config.contains("\\u0000"));
        QVERIFY(Fixtures::writeBytes(work + QStringLiteral("/Kadrelo.cfg"), config));
        const Run r = run({QStringLiteral("tidy")});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(QString::fromUtf8(r.err).contains(member), r.err.constData());
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    // No destination, or the root of the file system in any spelling: the dated folders would go
    // into the root. Refused for a tidy and for the times-only mode, not for a preview.
    void rootDestinationRefused_data()
    {
        QTest::addColumn<QString>("dstPath");
        QTest::addColumn<QString>("workDir");
        QTest::addColumn<bool>("timesOnly");
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        const QString tidy = QStringLiteral("tidy");
        QTest::newRow("empty") << QString() << QString() << false << tidy << 2;
        QTest::newRow("slash") << QStringLiteral("/") << QString() << false << tidy << 2;
        QTest::newRow("backslash") << QStringLiteral("\\") << QString() << false << tidy << 2;
        QTest::newRow("up to the root") << QStringLiteral("/tmp/../") << QString() << false << tidy << 2;
        QTest::newRow("dot in the root") << QStringLiteral(".") << QStringLiteral("/") << false << tidy << 2;
        QTest::newRow("times only") << QString() << QString() << true << tidy << 2;
        QTest::newRow("preview") << QString() << QString() << false << QStringLiteral("preview") << 0;
    }

    void rootDestinationRefused()
    {
        QFETCH(QString, dstPath);
        QFETCH(QString, workDir);
        QFETCH(bool, timesOnly);
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        // Should the refusal ever fail, the copy lands in one folder of this name at the root,
        // which is removed again.
        const QString stray = QStringLiteral("/kadrelo-test-root-destination");
        QVERIFY(!QFileInfo::exists(stray));
        const auto cleanup = qScopeGuard([&] { QDir(stray).removeRecursively(); });
        const QStringList args{QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                               QStringLiteral("--set"), QStringLiteral("DstPath=") + dstPath,
                               QStringLiteral("--set"), QStringLiteral("FilterText=a.jpg"),
                               QStringLiteral("--set"), QStringLiteral("PathRuleTime=14"),
                               QStringLiteral("--set"), QStringLiteral("PathRuleTimeStr='") + stray.mid(1) + QLatin1Char('\''),
                               QStringLiteral("--set"), QStringLiteral("OnlyModFileTime=") + QLatin1String(timesOnly ? "true" : "false"),
                               command};
        const QDateTime before = QFileInfo(src + QStringLiteral("/a.jpg")).lastModified();
        const Run r = run(args, workDir);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY(!QFileInfo::exists(stray));
        QCOMPARE(QFileInfo(src + QStringLiteral("/a.jpg")).lastModified(), before);
        if (exitCode == 2) {
            QCOMPARE(r.out, QByteArray());
            QVERIFY2(r.err.startsWith("kadrelo-cli: ") && r.err.contains("root of the file system"),
                     r.err.constData());
        } else {
            QCOMPARE(rows(r.out).size(), 2);
        }
    }

    // A source folder that cannot be searched is no empty folder: the run is refused.
    void unusableSourceRefused_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("empty") << QString() << QStringLiteral("kadrelo-cli: 未指定源文件夹 (SrcPath is empty)\n").toUtf8();
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("kadrelo-cli: 源文件夹不存在: ").toUtf8();
        QTest::newRow("file") << QStringLiteral("a.jpg") << QStringLiteral("kadrelo-cli: 源文件夹不是文件夹: ").toUtf8();
        QTest::newRow("unreadable") << QStringLiteral("locked") << QStringLiteral("kadrelo-cli: 无法读取源文件夹: ").toUtf8();
    }

    void unusableSourceRefused()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, message);
        QString folder = source;
        if (source == QLatin1String("a.jpg")) {
            folder = src + QStringLiteral("/a.jpg");
        } else if (source == QLatin1String("missing")) {
            folder = src + QStringLiteral("/missing");
        }
        // Root reads any folder: then the program runs as nobody, who must reach the tree.
        const bool locked = source == QLatin1String("locked");
        const bool asNobody = locked && ::geteuid() == 0;
        const QFileDevice::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        const QFileDevice::Permissions tmpWas = QFile::permissions(tmp.path());
        if (locked) {
            folder = src + QStringLiteral("/sub");
            QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner));
            if (asNobody)
                QVERIFY(QFile::setPermissions(tmp.path(), open) && QFile::setPermissions(src, open));
        }
        const auto unlock = qScopeGuard([&] {
            QFile::setPermissions(src + QStringLiteral("/sub"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QFile::setPermissions(tmp.path(), tmpWas);
        });
        for (const QString &command : {QStringLiteral("list"), QStringLiteral("tidy")}) {
            const Run r = run({QStringLiteral("--set"), QStringLiteral("SrcPath=") + folder,
                               QStringLiteral("--set"), QStringLiteral("DstPath=") + dst, command},
                              {}, asNobody);
            if (asNobody && (r.exitCode == -1 || r.exitCode == 127))
                QSKIP("the program cannot run as nobody from this build folder");
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.out, QByteArray());
            QVERIFY2(r.err.startsWith(message) && r.err.count('\n') == 1, r.err.constData());
            if (!folder.isEmpty())
                QVERIFY2(r.err.endsWith(QFile::encodeName(folder) + '\n'), r.err.constData());
        }
        QVERIFY(!QFile::exists(dst));
    }

    // An entry the search cannot handle and no row can name (here a name that is not UTF-8) is
    // named on standard error and counted in the summary, and the run exits 1.
    void searchProblemsReported_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("list") << QStringLiteral("list");
        QTest::newRow("tidy") << QStringLiteral("tidy");
    }

    void searchProblemsReported()
    {
        QFETCH(QString, command);
        // Qt cannot remove this name (it does not survive decoding): the test does.
        const QByteArray badName = QFile::encodeName(src) + "/\xff.jpg";
        QVERIFY(Fixtures::createNative(badName));
        const auto removeBadName = qScopeGuard([&badName] { ::unlink(badName.constData()); });
        const Run r = run(baseArgs() << QStringLiteral("--set") << QStringLiteral("FilterText=a.jpg") << command);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(rows(r.out).size(), 2);
        const QString err = QString::fromUtf8(r.err);
        // The name's own bytes, escaped: decoded, every undecodable name would look the same.
        const QString line = QStringLiteral("kadrelo-cli: 文件名不是有效的 UTF-8 编码: ") + src
            + QStringLiteral("/\\xff.jpg\n");
        QVERIFY2(err.startsWith(line), qPrintable(err));
        if (command == QLatin1String("tidy"))
            QCOMPARE(err.mid(line.size()), QStringLiteral("整理完成，其中：\n成功1 \n失败0 \n跳过0 \n未能列出1\n"));
        else
            QCOMPARE(err, line);
    }

    // An output that is closed or full from the start: no file is touched, the summary and the
    // reason go to standard error, and the exit status says that something went wrong.
    void failedOutputStopsAtOnce_data()
    {
        QTest::addColumn<bool>("closedPipe");
        QTest::newRow("closed pipe") << true;
        QTest::newRow("full device") << false;
    }

    void failedOutputStopsAtOnce()
    {
        QFETCH(bool, closedPipe);
        const QStringList args = baseArgs() << QStringLiteral("--set") << QStringLiteral("FilterText=a.jpg")
                                            << QStringLiteral("tidy");
        PipedRun piped;
        QProcess &process = piped.process;
        if (closedPipe) {
            QVERIFY(piped.start(work, args));
            piped.closeReadEnd();
        } else {
            process.setWorkingDirectory(work);
            process.setStandardOutputFile(QStringLiteral("/dev/full"));
            process.start(QStringLiteral(KADRELO_CLI), args);
        }
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(err.startsWith(QStringLiteral("kadrelo-cli: cannot write the file list to standard output (")), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("stopped after 0 of 1 files\n")), qPrintable(err));
        QVERIFY2(err.endsWith(QStringLiteral("整理完成，其中：\n成功0 \n失败0 \n跳过0\n")), qPrintable(err));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    // The reader goes away after the first row (as "| head -2" does): the tidy stops after the
    // file in hand, says so, and every photo is whole in exactly one place.
    void closedOutputStopsAfterCurrentFile()
    {
        const QString many = tmp.filePath(QStringLiteral("many"));
        const int total = 60;
        QVERIFY(QDir().mkpath(many));
        for (int i = 0; i < total; ++i)
            QVERIFY(Fixtures::writeJpeg(many + QStringLiteral("/p%1.jpg").arg(i, 2, 10, QLatin1Char('0')),
                                        {ExifDate, {}, {}}));
        PipedRun piped;
        QVERIFY(piped.start(work, {QStringLiteral("--set"), QStringLiteral("SrcPath=") + many,
                                   QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                                   QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                                   QStringLiteral("--set"), QStringLiteral("KeepSrcFile=false"),
                                   QStringLiteral("tidy")}));
        // Header and first row; each row comes as one whole line.
        QByteArray got;
        while (got.count('\n') < 2) {
            char buffer[256];
            const ssize_t n = ::read(piped.readEnd, buffer, sizeof buffer);
            QVERIFY(n > 0);
            got.append(buffer, n);
        }
        QVERIFY(got.split('\n').value(1).endsWith("\t成功\t")); // and no reason
        piped.closeReadEnd();
        QProcess &process = piped.process;
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);

        const QString err = QString::fromUtf8(process.readAllStandardError());
        const QRegularExpressionMatch stopped =
            QRegularExpression(QStringLiteral("stopped after (\\d+) of 60 files\n")).match(err);
        QVERIFY2(stopped.hasMatch(), qPrintable(err));
        const int handled = stopped.captured(1).toInt();
        QVERIFY2(handled >= 1 && handled < total, qPrintable(err));
        QVERIFY2(err.endsWith(QStringLiteral("整理完成，其中：\n成功%1 \n失败0 \n跳过0\n").arg(handled)), qPrintable(err));
        const QString day = dst + QStringLiteral("/2021/02/03");
        QCOMPARE(QDir(day).entryList(QDir::Files).size(), handled);
        QCOMPARE(QDir(many).entryList(QDir::Files).size(), total - handled);
    }

    void setParsesByType_data()
    {
        QTest::addColumn<QStringList>("assignments");
        QTest::addColumn<int>("count");
        const QString limit = QStringLiteral("LimitDepth=true");
        QTest::newRow("depth 1") << QStringList{limit, QStringLiteral("PathDepth=1")} << 4;
        QTest::newRow("signed depth") << QStringList{limit, QStringLiteral("PathDepth=+2")} << 5;
        QTest::newRow("limit off") << QStringList{QStringLiteral("PathDepth=1")} << 5;
        QTest::newRow("string with =") << QStringList{QStringLiteral("FilterText=a=b")} << 0;
    }

    void setParsesByType()
    {
        QFETCH(QStringList, assignments);
        QFETCH(int, count);
        QStringList args = baseArgs();
        for (const QString &assignment : assignments)
            args << QStringLiteral("--set") << assignment;
        const Run r = run(args << QStringLiteral("list"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(rows(r.out).size(), 1 + count);
    }

    // A stop signal ends a tidy between two files: every file is whole at its source or at its
    // destination, nothing is lost or left half-written, and the summary says how far it got.
    // The test stops reading the output, so the run soon waits on the full pipe, long before its
    // end, with a row of the file in hand half written: the signals come then, the second one
    // only after the first was delivered.
    void signalStopsAfterTheFileInHand_data()
    {
        QTest::addColumn<bool>("tidy");
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("twice");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM") << true << int(SIGTERM) << false << 143;
        QTest::newRow("SIGINT") << true << int(SIGINT) << false << 130;
        QTest::newRow("SIGTERM twice") << true << int(SIGTERM) << true << 143;
        QTest::newRow("SIGINT, then SIGTERM") << true << int(SIGINT) << true << 130;
        QTest::newRow("preview, SIGTERM") << false << int(SIGTERM) << false << 143;
    }

    void signalStopsAfterTheFileInHand()
    {
        QFETCH(bool, tidy);
        QFETCH(int, sig);
        QFETCH(bool, twice);
        QFETCH(int, status);
        const QString many = tmp.filePath(QStringLiteral("many"));
        QVERIFY(QDir().mkpath(many));
        const QString first = many + QStringLiteral("/first.jpg");
        QVERIFY(Fixtures::writeJpeg(first, {ExifDate, {}, {}}));
        QFile firstFile(first);
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray bytes = firstFile.readAll();
        firstFile.close();
        // Long names make long rows: a few hundred fill the pipe, and a preview, which gathers
        // its rows into writes of 64 KiB, needs more of them for a write to wait.
        const int files = tidy ? 300 : 1500;
        QStringList names;
        for (int i = 0; i < files; ++i) {
            names << QStringLiteral("%1_%2.jpg").arg(i, 3, 10, QLatin1Char('0')).arg(QString(120, QLatin1Char('n')));
            QVERIFY(Fixtures::writeBytes(many + QLatin1Char('/') + names.last(), bytes));
        }
        QVERIFY(QFile::remove(first));

        QProcess process;
        process.setWorkingDirectory(work);
        // Whatever the test runner ignores, the program starts with the signals' defaults.
        process.setChildProcessModifier([] {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
        });
        process.start(QStringLiteral(KADRELO_CLI),
                      {QStringLiteral("--set"), QStringLiteral("SrcPath=") + many, QStringLiteral("--set"),
                       QStringLiteral("DstPath=") + dst, QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                       QStringLiteral("--set"), QStringLiteral("KeepSrcFile=false"),
                       tidy ? QStringLiteral("tidy") : QStringLiteral("preview")});
        QVERIFY(process.waitForStarted());
        QVERIFY(process.waitForReadyRead(60000));
        const qint64 pid = process.processId();
        if (!QFile::exists(QStringLiteral("/proc/%1/syscall").arg(pid)))
            QSKIP("the system does not show what a process waits for");
        QDeadlineTimer blocked(60000);
        while (!blockedWritingOutput(pid) && !blocked.hasExpired())
            QThread::msleep(1);
        QVERIFY2(!blocked.hasExpired(), "the run did not wait on its output");
        QCOMPARE(::kill(pid_t(pid), sig), 0);
        if (twice) {
            QDeadlineTimer delivered(30000);
            while (signalPending(pid, sig) && !delivered.hasExpired())
                QThread::msleep(1);
            QVERIFY(!delivered.hasExpired());
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        }
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);

        const QList<QStringList> table = rows(process.readAllStandardOutput());
        const int handled = int(table.size()) - 1;
        QVERIFY(handled > 0);
        QVERIFY(handled < files);
        const QString summary = tidy ? QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n成功%1 \n失败0 \n跳过0\n")
                                     : QStringLiteral("准备已停止，已处理%1个（共%2个）\n");
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), summary.arg(handled).arg(files));
        if (!tidy) {
            QCOMPARE(QDir(many).entryList(QDir::Files).size(), files);
            QVERIFY(!QFile::exists(dst));
            return;
        }
        // The files handled are the first ones listed, each wholly at its destination; the rest
        // are untouched; no other file appeared on either side.
        const QString day = dst + QStringLiteral("/2021/02/03/");
        for (int i = 0; i < files; ++i) {
            const QString at = i < handled ? day : many + QLatin1Char('/');
            QFile file(at + names.at(i));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            QVERIFY2(file.readAll() == bytes, qPrintable(file.fileName()));
            QCOMPARE(table.value(i + 1).value(9), i < handled ? QStringLiteral("成功") : QString());
        }
        QCOMPARE(QDir(day).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                 handled);
        QCOMPARE(QDir(many).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                 files - handled);
    }

    // A stop while a file is only being read ends the pass at once, however long the read
    // would take: the batch the read belongs to was never declared, so the file before it is
    // still untouched too, and nothing else is on disk. The read is held for real: a fanotify permission listener keeps the
    // reader's open of the file waiting until the test answers (which needs CAP_SYS_ADMIN). On
    // a terminal, a read that lasts shows its file on the progress line.
    void signalDuringAHangingRead_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::newRow("standard error a pipe") << false;
        QTest::newRow("standard error a terminal") << true;
    }

    void signalDuringAHangingRead()
    {
        QFETCH(bool, terminal);
        const QString slow = tmp.filePath(QStringLiteral("slow"));
        QVERIFY(QDir().mkpath(slow));
        const QString first = slow + QStringLiteral("/1.jpg");
        const QString held = slow + QStringLiteral("/2 held\x1b.jpg");
        QVERIFY(Fixtures::writeJpeg(first, {ExifDate, {}, {}}));
        QVERIFY(Fixtures::writeJpeg(held, {ExifDate, {}, {}}));
        QFile heldFile(held);
        QVERIFY(heldFile.open(QIODevice::ReadOnly));
        const QByteArray heldBytes = heldFile.readAll();
        heldFile.close();

        int listener = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (listener < 0)
            QSKIP("fanotify permission events are not available here (they need CAP_SYS_ADMIN)");
        QCOMPARE(::fanotify_mark(listener, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, QFile::encodeName(held).constData()), 0);
        std::vector<int> heldOpens;
        // Lets the held opens go on and ends the listening (every later open passes freely).
        const auto answer = [&heldOpens, &listener] {
            if (listener < 0)
                return;
            for (const int fd : heldOpens) {
                const fanotify_response response{fd, FAN_ALLOW};
                (void)!::write(listener, &response, sizeof response);
                ::close(fd);
            }
            heldOpens.clear();
            ::close(listener);
            listener = -1;
        };
        const auto release = qScopeGuard(answer);

        int master = -1, slave = -1;
        if (terminal) {
            QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            struct termios raw {};
            QCOMPARE(::tcgetattr(slave, &raw), 0);
            ::cfmakeraw(&raw);
            QCOMPARE(::tcsetattr(slave, TCSANOW, &raw), 0);
        }
        const auto closePty = qScopeGuard([&] {
            if (master >= 0)
                ::close(master);
            if (slave >= 0)
                ::close(slave);
        });
        qunsetenv("KADRELO_READAHEAD");
        QProcess process;
        // A failure below answers the held open before the process is killed and waited for.
        const auto releaseFirst = qScopeGuard(answer);
        process.setWorkingDirectory(work);
        process.setChildProcessModifier([slave] {
            ::signal(SIGTERM, SIG_DFL);
            if (slave >= 0)
                ::dup2(slave, STDERR_FILENO);
        });
        process.start(QStringLiteral(KADRELO_CLI),
                      {QStringLiteral("--set"), QStringLiteral("SrcPath=") + slow, QStringLiteral("--set"),
                       QStringLiteral("DstPath=") + dst, QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                       QStringLiteral("--set"), QStringLiteral("KeepSrcFile=false"), QStringLiteral("tidy")});
        QVERIFY(process.waitForStarted());
        if (slave >= 0) {
            ::close(slave);
            slave = -1;
        }
        const qint64 pid = process.processId();

        // The reader's open of the held file arrives, and stays unanswered.
        pollfd wait{listener, POLLIN, 0};
        QCOMPARE(::poll(&wait, 1, 60000), 1);
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t got = ::read(listener, buffer, sizeof buffer);
        QVERIFY(got > 0);
        for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer); FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got)) {
            if (event->fd >= 0)
                heldOpens.push_back(event->fd);
        }
        QVERIFY(!heldOpens.empty());
        // The batch waits for the held read before its first change: only the header is out.
        QByteArray out;
        while (out.count('\n') < 1 && process.waitForReadyRead(60000))
            out += process.readAllStandardOutput();
        QCOMPARE(out.count('\n'), 1);
        QByteArray err;
        const auto readTerminal = [&](const QByteArray &until) {
            QDeadlineTimer deadline(60000);
            while (!err.contains(until) && !deadline.hasExpired()) {
                pollfd in{master, POLLIN, 0};
                if (::poll(&in, 1, 100) == 1) {
                    char chunk[1024];
                    const ssize_t n = ::read(master, chunk, sizeof chunk);
                    if (n <= 0)
                        break;
                    err.append(chunk, n);
                }
            }
            return err.contains(until);
        };
        const QByteArray heldShown = (slow + QStringLiteral("/2 held\\x1b.jpg")).toUtf8();
        if (terminal)
            QVERIFY2(readTerminal(heldShown + QStringLiteral("（读取已超过3秒）").toUtf8()), err.constData());

        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        // The summary comes while the read is still held: the pass did not wait for it.
        const QByteArray summary = QStringLiteral("整理已停止，已处理0个（共2个），其中：\n成功0 \n失败0 \n跳过0\n").toUtf8();
        if (terminal) {
            QVERIFY2(readTerminal(summary), err.constData());
            QVERIFY(process.waitForFinished(60000));
        } else {
            QVERIFY2(process.waitForFinished(60000), "the stop waited for the held read");
            err = process.readAllStandardError();
            QCOMPARE(err, summary);
        }
        answer();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 143);
        QVERIFY(!err.contains("\x1b.jpg")); // the ESC of the name never went out raw
        out += process.readAllStandardOutput();
        QCOMPARE(rows(out).size(), 1);

        const QString day = dst + QStringLiteral("/2021/02/03");
        QVERIFY(!QFileInfo::exists(day));
        QCOMPARE(QDir(slow).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("1.jpg"), QStringLiteral("2 held\x1b.jpg")}));
        QVERIFY(heldFile.open(QIODevice::ReadOnly));
        QCOMPARE(heldFile.readAll(), heldBytes);
    }

    void tidyThenUndoGivesBackTheTree_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("move") << false;
        QTest::newRow("copy") << true;
    }

    void tidyThenUndoGivesBackTheTree()
    {
        QFETCH(bool, keep);
        // An access time older than the modification time is moved on by reading the image
        // (relatime): the journal must hold the one from before the read. Others are later
        // than the modification, which a read leaves alone.
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        // A file the pass does not change (a copy's source, a failed file) is still read: that
        // read's access time is not the undo's to give back, so there it starts later than the
        // modification and status-change times.
        const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
        QVERIFY(Fixtures::setTimes(src + QStringLiteral("/a.jpg"), modified, keep ? later : modified.addDays(-400)));
        for (const QString &name : {TabName, FeedName, QStringLiteral("bad.jpg"), QStringLiteral("sub/c.JPG")})
            QVERIFY(Fixtures::setTimes(src + QLatin1Char('/') + name, modified, later));
        QVERIFY(QFile::setPermissions(src + QLatin1Char('/') + TabName, QFile::ReadOwner | QFile::WriteOwner));
        const QStringList before = treeState(src);

        const Run tidy = run(baseArgs() << QStringLiteral("--set")
                                        << (keep ? QStringLiteral("KeepSrcFile=true") : QStringLiteral("KeepSrcFile=false"))
                                        << QStringLiteral("tidy"));
        QCOMPARE(tidy.exitCode, 1); // bad.jpg
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/a.jpg")));
        // The failed row says why in the tidy's last column, as the window's tooltip does.
        const QList<QStringList> tidied = rows(tidy.out);
        QCOMPARE(tidied.value(0).value(10), QStringLiteral("原因"));
        for (const QStringList &row : tidied.mid(1)) {
            QCOMPARE(row.size(), 11);
            const bool failed = row.value(9) == QStringLiteral("失败");
            QVERIFY2(failed == (row.value(1) == QLatin1String("bad.jpg")), qPrintable(row.join(QLatin1Char('|'))));
            // A skipped row (c.JPG, without a capture time) says why as well; a success has
            // nothing to add.
            const bool skipped = row.value(9) == QStringLiteral("跳过");
            QVERIFY2(skipped == (row.value(1) == QLatin1String("c.JPG")), qPrintable(row.join(QLatin1Char('|'))));
            if (skipped)
                QCOMPARE(row.value(10), QStringLiteral("没有拍摄时间"));
            else
                QCOMPARE(row.value(10).isEmpty(), !failed);
        }

        const Run listed = run({QStringLiteral("journals")});
        QCOMPARE(listed.exitCode, 0);
        const QList<QStringList> journals = rows(listed.out);
        QCOMPARE(journals.value(0), (QStringList{QStringLiteral("file"), QStringLiteral("start"), QStringLiteral("mode"),
                                                 QStringLiteral("success"), QStringLiteral("fail"), QStringLiteral("skip"),
                                                 QStringLiteral("entries"), QStringLiteral("undone")}));
        const QStringList newest = journals.value(1);
        QCOMPARE(newest.value(2), keep ? QStringLiteral("copy") : QStringLiteral("move"));
        QCOMPARE(newest.mid(3, 3), (QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("1")}));
        QCOMPARE(newest.value(7), QStringLiteral("no"));

        const Run undo = run({QStringLiteral("undo")});
        QCOMPARE(undo.exitCode, 0);
        // Files counted, the folders the tidy created named apart.
        QCOMPARE(QString::fromUtf8(undo.err), QStringLiteral("撤销完成：成功3个，失败0个。另删除空文件夹4个。\n"));
        const QList<QStringList> steps = rows(undo.out);
        QCOMPARE(steps.size(), 1 + 3 + 4); // three files, four folders (dst, 2021, 02, 03)
        for (int i = 1; i < steps.size(); ++i)
            QCOMPARE(steps.at(i).value(3), QStringLiteral("成功"));

        QCOMPARE(treeState(src), before);
        QVERIFY(!QFile::exists(dst)); // every folder the tidy created is gone

        // Marked undone: the next undo has nothing to do, and the list says so.
        QCOMPARE(rows(run({QStringLiteral("journals")}).out).value(1).value(7), QStringLiteral("yes"));
        const Run again = run({QStringLiteral("undo"), newest.value(0)});
        QCOMPARE(again.exitCode, 2);
        QCOMPARE(treeState(src), before);
    }

    // A journal refused as a whole gets its reason, not a count of nothing, and nothing is
    // changed: a FIFO under a journal's name is refused at once (no wait for a writer), a
    // damaged line stops the undo before its first step, and a journal still held by a pass
    // is left to it.
    void undoRefusesAJournalAsAWhole_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("无法读取整理日志：不是普通文件");
        QTest::newRow("damaged line") << QStringLiteral("damaged")
                                      << QStringLiteral("整理日志第2行已损坏（未知的条目类型“renamed”），未做任何更改");
        QTest::newRow("held by a running pass") << QStringLiteral("held") << QStringLiteral("整理或撤销仍在进行");
    }

    void undoRefusesAJournalAsAWhole()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QCOMPARE(run(baseArgs() << QStringLiteral("--set") << QStringLiteral("KeepSrcFile=false") << QStringLiteral("tidy")).exitCode, 1);
        QString file = rows(run({QStringLiteral("journals")}).out).value(1).value(0);
        QVERIFY(QFile::exists(file));
        const QStringList srcBefore = treeState(src);
        const QStringList dstBefore = treeState(dst);
        int held = -1;
        if (kind == QLatin1String("fifo")) {
            file = QFileInfo(file).path() + QStringLiteral("/9999-fifo.kjournal");
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (kind == QLatin1String("damaged")) {
            QFile journal(file);
            QVERIFY(journal.open(QIODevice::ReadOnly));
            QList<QByteArray> lines = journal.readAll().split('\n');
            journal.close();
            lines[1] = "renamed" + lines.at(1).mid(lines.at(1).indexOf('\t'));
            QVERIFY(Fixtures::writeBytes(file, lines.join('\n')));
        } else {
            held = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(held >= 0);
            QCOMPARE(::flock(held, LOCK_EX), 0);
        }
        const Run undo = run({QStringLiteral("undo"), file});
        if (held >= 0)
            ::close(held);
        QCOMPARE(undo.exitCode, 2);
        QCOMPARE(QString::fromUtf8(undo.err), QStringLiteral("kadrelo-cli: %1: %2\n").arg(reason, file));
        QCOMPARE(treeState(src), srcBefore);
        QCOMPARE(treeState(dst), dstBefore);
        if (kind == QLatin1String("fifo"))
            QFile::remove(file);
    }

    void overwriteThenUndoBringsBackTheReplacedFile()
    {
        const QStringList copy{QStringLiteral("--set"), QStringLiteral("KeepSrcFile=true")};
        QCOMPARE(run(baseArgs() << copy << QStringLiteral("tidy")).exitCode, 1);
        const QString target = dst + QStringLiteral("/2021/02/03/a.jpg");
        QVERIFY(Fixtures::writeBytes(target, "the replaced file"));
        const Run overwrite = run(baseArgs() << copy << QStringLiteral("--set") << QStringLiteral("FileExistsOpt=2")
                                             << QStringLiteral("tidy"));
        QCOMPARE(overwrite.exitCode, 1);
        // The three replaced files lie in the trash, not gone.
        QCOMPARE(QDir(state.filePath(QStringLiteral("data/Trash/files"))).entryList(QDir::Files | QDir::Hidden).size(), 3);

        const Run undo = run({QStringLiteral("undo")});
        QCOMPARE(undo.exitCode, 0);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("the replaced file"));
        QCOMPARE(QDir(state.filePath(QStringLiteral("data/Trash/files"))).entryList(QDir::Files | QDir::Hidden).size(), 0);
    }

    void fileChangedAfterTheTidyIsLeftAndReported()
    {
        QCOMPARE(run(baseArgs() << QStringLiteral("--set") << QStringLiteral("KeepSrcFile=false") << QStringLiteral("tidy")).exitCode, 1);
        const QString changed = dst + QStringLiteral("/2021/02/03/a.jpg");
        QFile file(changed);
        QVERIFY(file.open(QIODevice::Append));
        file.write("edited");
        file.close();

        const Run undo = run({QStringLiteral("undo")});
        QCOMPARE(undo.exitCode, 1);
        QVERIFY(QFile::exists(changed));
        QVERIFY(!QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(QFile::exists(src + QLatin1Char('/') + TabName));
        QVERIFY(QFile::exists(src + QLatin1Char('/') + FeedName));
        bool reported = false;
        for (const QStringList &step : rows(undo.out))
            reported = reported || (step.value(1) == src + QStringLiteral("/a.jpg") && step.value(3) != QStringLiteral("成功"));
        QVERIFY2(reported, undo.out.constData());
    }

    void undoAfterKillGivesBackWhatTheJournalHolds()
    {
        const QString many = tmp.filePath(QStringLiteral("many"));
        QVERIFY(QDir().mkpath(many));
        QVERIFY(Fixtures::writeJpeg(many + QStringLiteral("/first.jpg"), {ExifDate, {}, {}}));
        QFile firstFile(many + QStringLiteral("/first.jpg"));
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray bytes = firstFile.readAll();
        firstFile.close();
        for (int i = 0; i < 200; ++i)
            QVERIFY(Fixtures::writeBytes(many + QStringLiteral("/%1_%2.jpg").arg(i, 3, 10, QLatin1Char('0')).arg(QString(120, QLatin1Char('n'))), bytes));
        const QStringList before = treeState(many);

        // Killed while it waits on a full output: some files moved, the rest not yet.
        PipedRun piped;
        QVERIFY(piped.start(work, {QStringLiteral("--set"), QStringLiteral("SrcPath=") + many, QStringLiteral("--set"),
                                   QStringLiteral("DstPath=") + dst, QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                                   QStringLiteral("--set"), QStringLiteral("KeepSrcFile=false"), QStringLiteral("tidy")}));
        const qint64 pid = piped.process.processId();
        if (!QFile::exists(QStringLiteral("/proc/%1/syscall").arg(pid)))
            QSKIP("the system does not show what a process waits for");
        QDeadlineTimer blocked(60000);
        while (!blockedWritingOutput(pid) && !blocked.hasExpired())
            QThread::msleep(1);
        QVERIFY2(!blocked.hasExpired(), "the run did not wait on its output");
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(piped.process.waitForFinished(60000));
        piped.closeReadEnd();
        const QStringList movedNames = QDir(dst + QStringLiteral("/2021/02/03")).entryList(QDir::Files);
        const int moved = int(movedNames.size());
        QVERIFY(moved > 0);
        QVERIFY(moved < 201);

        const Run undo = run({QStringLiteral("undo")});
        QCOMPARE(undo.exitCode, 0);
        // A file the pass never moved may have been read ahead of its turn, which moves its
        // access time on as any reader would; everything else of it, and all of a moved file,
        // must be as before.
        const auto withoutAccessTime = [](const QString &line) { return line.left(line.indexOf(QStringLiteral(" atime="))); };
        const QStringList after = treeState(many);
        QCOMPARE(after.size(), before.size());
        for (int i = 0; i < before.size(); ++i) {
            const QString name = before.at(i).section(QLatin1Char(' '), 0, 0).mid(1);
            if (movedNames.contains(name))
                QCOMPARE(after.at(i), before.at(i));
            else
                QCOMPARE(withoutAccessTime(after.at(i)), withoutAccessTime(before.at(i)));
        }
        QVERIFY(!QFile::exists(dst));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
