// The patterns of dated file names, compiled once, and the date and time a name carries.

#include "timesrc/filenamedate.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <vector>

#include "timesrc/filetimes.h"

namespace {

// The patterns are written with field marks that expand to named groups, so each row reads like
// the name it matches: {yyyy}{MM}{dd} {HH}{mm}{ss}, {H} an hour of one or two digits, {ap} AM or
// PM, {epoch} 13 digits of milliseconds since 1970 UTC, and {end} that no digit follows. Every
// row starts at the start of the name, so no field is cut out of a longer run of digits.
const QList<XFileNamePattern> kPatterns = {
    {"^(?:IMG|VID|PXL|MVIMG|PANO|Screenshot)[_-]{yyyy}{MM}{dd}[_-]{HH}{mm}{ss}(?:[0-9]{3})?{end}",
     "IMG_20210305_081530.jpg, PXL_20210312_101112345.jpg, Screenshot_20210501-210007.png",
     "date and time (camera and phone apps; milliseconds may follow)"},
    {"^{yyyy}{MM}{dd}_{HH}{mm}{ss}{end}", "20210305_081530.jpg", "date and time (Samsung camera)"},
    {"^(?:Screenshot[_-])?{yyyy}-{MM}-{dd}-{HH}-{mm}-{ss}(?:-[0-9]{3})?{end}",
     "Screenshot_2021-05-11-09-10-11-017_com.tencent.mm.jpg", "date and time (MIUI screenshots)"},
    {"^微信图片_{yyyy}{MM}{dd}{HH}{mm}{ss}{end}", "微信图片_20210601120001.jpg",
     "date and time (WeChat on a computer)"},
    {"^QQ图片{yyyy}{MM}{dd}{HH}{mm}{ss}{end}", "QQ图片20210611120001.jpg", "date and time (QQ on a computer)"},
    {"^{yyyy}-{MM}-{dd} {HH}\\.{mm}\\.{ss}{end}", "2021-08-13 22.40.12.jpg", "date and time (Dropbox camera upload)"},
    {"^(?:Screen Shot|Screenshot) {yyyy}-{MM}-{dd} at {H}\\.{mm}\\.{ss}(?:[ \\x{202F}]{ap})?{end}",
     "Screen Shot 2021-08-01 at 22.40.12.png, Screenshot 2021-08-01 at 10.40.12 PM.png",
     "date and time (macOS screenshots, 24- or 12-hour)"},
    {"^截屏{yyyy}-{MM}-{dd} {HH}\\.{mm}\\.{ss}{end}", "截屏2021-08-05 22.40.12.png",
     "date and time (macOS screenshots in Chinese)"},
    {"^(?:屏幕截图|Screenshot) {yyyy}-{MM}-{dd} {HH}{mm}{ss}{end}",
     "屏幕截图 2021-08-09 224012.png, Screenshot 2021-08-09 224012.png",
     "date and time (Windows Snipping Tool, in Chinese or English)"},
    {"^微信截图_{yyyy}{MM}{dd}{HH}{mm}{ss}{end}", "微信截图_20200204082417.png",
     "date and time (WeChat's screenshots on a computer)"},
    {"^QQ截图{yyyy}{MM}{dd}{HH}{mm}{ss}{end}", "QQ截图20210805174955.png",
     "date and time (QQ's screenshots on a computer)"},
    {"^photo_{yyyy}-{MM}-{dd}_{HH}-{mm}-{ss}{end}", "photo_2016-02-09_12-16-46.jpg",
     "date and time the photo was saved (Telegram Desktop)"},
    {"^signal-(?:attachment-)?{yyyy}-{MM}-{dd}-{HH}{mm}{ss}{end}",
     "signal-2018-08-21-100217.jpg, signal-attachment-2020-06-02-101112.jpeg",
     "date and time (Signal, older phones and the desktop app)"},
    {"^signal-{yyyy}-{MM}-{dd}-{HH}-{mm}-{ss}(?:-[0-9]{3})?{end}",
     "signal-2022-12-17-15-16-04-718.jpg, signal-2022-12-17-15-16-04-718-2.jpg",
     "date and time (Signal on a phone; milliseconds and a count may follow)"},
    {"^[0-9]{5}(?:IMG|[a-z]{0,2}PORTRAIT)_[0-9]{5}_BURST{yyyy}{MM}{dd}{HH}{mm}{ss}[0-9]{3}{end}",
     "00000IMG_00000_BURST20200904115433782_COVER.jpg, 00100lrPORTRAIT_00100_BURST20200906112205538.jpg",
     "date and time (Google Camera bursts and portraits)"},
    {"^mmexport{epoch}{end}", "mmexport1630519200250.jpg",
     "milliseconds since 1970 UTC, in local time (images saved from WeChat)"},
    {"^wx_camera_{epoch}{end}", "wx_camera_1630519200250.jpg",
     "milliseconds since 1970 UTC, in local time (WeChat's camera)"},
    {"^(?:IMG|VID)-{yyyy}{MM}{dd}-WA[0-9]{4}{end}", "IMG-20210701-WA0003.jpg",
     "date only, time 00:00:00 (WhatsApp)"},
};

struct Compiled {
    QRegularExpression re;
    int year, month, day, hour, minute, second, ampm, epoch; ///< group numbers, -1 when absent
};

QString expanded(const char *pattern)
{
    QString text = QString::fromUtf8(pattern);
    static const char *const marks[][2] = {
        {"{yyyy}", "(?<year>[0-9]{4})"},   {"{MM}", "(?<month>[0-9]{2})"},  {"{dd}", "(?<day>[0-9]{2})"},
        {"{HH}", "(?<hour>[0-9]{2})"},     {"{H}", "(?<hour>[0-9]{1,2})"}, {"{mm}", "(?<minute>[0-9]{2})"},
        {"{ss}", "(?<second>[0-9]{2})"},   {"{ap}", "(?<ampm>AM|PM)"},     {"{epoch}", "(?<epoch>[0-9]{13})"},
        {"{end}", "(?![0-9])"},
    };
    for (const auto &mark : marks)
        text.replace(QLatin1String(mark[0]), QLatin1String(mark[1]));
    return text;
}

/// The table compiled, once per thread: a compiled expression is not shared between threads.
const std::vector<Compiled> &compiledPatterns()
{
    thread_local const std::vector<Compiled> compiled = [] {
        std::vector<Compiled> list;
        for (const XFileNamePattern &row : kPatterns) {
            Compiled c;
            c.re = QRegularExpression(expanded(row.pattern), QRegularExpression::CaseInsensitiveOption);
            c.re.optimize();
            const QStringList names = c.re.namedCaptureGroups();
            c.year = int(names.indexOf(QStringLiteral("year")));
            c.month = int(names.indexOf(QStringLiteral("month")));
            c.day = int(names.indexOf(QStringLiteral("day")));
            c.hour = int(names.indexOf(QStringLiteral("hour")));
            c.minute = int(names.indexOf(QStringLiteral("minute")));
            c.second = int(names.indexOf(QStringLiteral("second")));
            c.ampm = int(names.indexOf(QStringLiteral("ampm")));
            c.epoch = int(names.indexOf(QStringLiteral("epoch")));
            list.push_back(std::move(c));
        }
        return list;
    }();
    return compiled;
}

int number(const QRegularExpressionMatch &m, int group)
{
    return group < 0 ? 0 : m.capturedView(group).toInt();
}


} // namespace

const QList<XFileNamePattern> &fileNamePatterns()
{
    return kPatterns;
}

int dateFromFileName(const QString &fileName, QDateTime &local)
{
    // Every known name holds at least eight digits; most names of a photo library hold fewer
    // (IMG_1234.jpg), and they are turned away without a match.
    int digits = 0;
    for (const QChar c : fileName) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && ++digits >= 8)
            break;
    }
    if (digits < 8)
        return FileNameDateNone;

    for (const Compiled &c : compiledPatterns()) {
        const QRegularExpressionMatch m = c.re.match(fileName);
        if (!m.hasMatch())
            continue;
        QDateTime found;
        int kind = FileNameDateTime;
        if (c.epoch >= 0) {
            bool ok = false;
            const qint64 ms = m.capturedView(c.epoch).toLongLong(&ok);
            if (!ok)
                return FileNameDateNone;
            found = QDateTime::fromSecsSinceEpoch(ms / 1000, Qt::UTC).toLocalTime();
        } else {
            const QDate date(number(m, c.year), number(m, c.month), number(m, c.day));
            QTime time(0, 0);
            if (c.hour < 0) {
                kind = FileNameDateOnly;
            } else {
                int hour = number(m, c.hour);
                if (c.ampm >= 0 && m.capturedLength(c.ampm) > 0) {
                    // 12-hour names: 12 AM is midnight, 12 PM noon; an hour above 12 is no such name.
                    if (hour < 1 || hour > 12)
                        return FileNameDateNone;
                    const bool pm = m.capturedView(c.ampm).compare(QLatin1String("PM"), Qt::CaseInsensitive) == 0;
                    hour = hour % 12 + (pm ? 12 : 0);
                }
                time = QTime(hour, number(m, c.minute), number(m, c.second));
            }
            if (!date.isValid() || !time.isValid())
                return FileNameDateNone;
            found = localDateTime(date, time);
        }
        // The first known name that matches decides: a name is one app's, never a second guess.
        if (!found.isValid() || !plausiblePhotoYear(found.date().year()))
            return FileNameDateNone;
        local = found;
        return kind;
    }
    return FileNameDateNone;
}
