// The creation time of a movie, read from its own boxes (the movie header, QuickTime's metadata
// and the user data) through a file reader that checks every size against the file and the
// parent box before it is used.

#include "timesrc/moviebox.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "timesrc/byteorder.h"
#include "timesrc/capturetime.h"
#include "timesrc/filekind.h"
#include "timesrc/filetimes.h"

// ---- Movies (MP4, MOV, 3GP): the creation time from the movie's own boxes ----
//
// Exiv2 0.27 reads QuickTime files only through a deprecated reader that takes every field of a
// version 1 movie header as 32 bits (the creation time comes out as 0) and does not see the
// creation date that phones write in the QuickTime metadata; with ISO media reading on, ISO MP4
// files go to its image reader, which finds nothing. So movies are read here.

namespace {

/// Seconds from 1904-01-01, the epoch of movie times, to 1970-01-01, both UTC.
constexpr qint64 movieEpochOffset = 2082844800;
/// A movie time before this (1990-01-01 UTC, in seconds since 1970) is no capture time.
constexpr qint64 earliestCaptureTime = 631152000;
/// More boxes than this in one file: not a movie worth reading to the end.
constexpr int maxBoxes = 100000;

/// The first instant of the year after next, in seconds since 1970 UTC: a movie time from then on
/// is no capture time either (a damaged 64-bit header time can lie in the year 20231).
qint64 latestCaptureTime()
{
    return QDateTime(QDate(currentLocalYear() + 2, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
}

bool typeIs(const char *type, const char *expected)
{
    return std::memcmp(type, expected, 4) == 0;
}

/// What the first box says about a file: a movie (to read here), or anything else (to Exiv2).
bool isMovie(XMovieFile &file)
{
    XBox first;
    if (!file.box(0, file.size(), first))
        return false;
    if (isQuickTimeLeadBox(first.type))
        return true;
    if (!typeIs(first.type, "ftyp"))
        return false;
    // Pictures in the same boxes (HEIF, AVIF, CR3) are named by their brands.
    const QByteArray brands = file.payload(first, 8 + 4 * 64);
    if (brands.size() < 8)
        return false;
    for (qsizetype at = 0; at + 4 <= brands.size(); at += at == 0 ? 8 : 4) {
        if (isPictureBrand(brands.constData() + at))
            return false;
    }
    return true;
}

/// The text of an iTunes-style item: its 'data' box holding UTF-8 text.
QByteArray dataText(XMovieFile &file, const XBox &item)
{
    QByteArray text;
    file.children(item.begin, item.end, [&](const XBox &data) {
        if (!typeIs(data.type, "data"))
            return true;
        const QByteArray payload = file.payload(data, 8 + 64);
        // Type indicator 1: UTF-8 text; then a locale, then the text.
        if (payload.size() > 8 && (be32At(reinterpret_cast<const unsigned char *>(payload.constData())) & 0xFFFFFF) == 1)
            text = payload.mid(8);
        return false;
    });
    return text;
}

struct MovieDates {
    bool moov = false;
    bool headerTime = false;
    qint64 created = 0;   ///< mvhd creation time, seconds since 1970 UTC
    QByteArray appleDate; ///< com.apple.quicktime.creationdate
    QByteArray day;       ///< ©day
};

/// A metadata box: QuickTime's (keys and ilst, with or without the version and flags of an
/// ISO full box) or iTunes' (ilst with ©day).
void readMeta(XMovieFile &file, const XBox &meta, MovieDates &dates)
{
    unsigned char peek[8];
    if (!file.read(meta.begin, peek, 8))
        return;
    const quint64 begin = typeIs(reinterpret_cast<const char *>(peek) + 4, "hdlr") ? meta.begin : meta.begin + 4;
    quint32 creationKey = 0;
    std::vector<XBox> items;
    file.children(begin, meta.end, [&](const XBox &child) {
        if (typeIs(child.type, "keys")) {
            const QByteArray keys = file.payload(child, 64 * 1024);
            const auto *p = reinterpret_cast<const unsigned char *>(keys.constData());
            const qsizetype n = keys.size();
            qsizetype at = 8; // version and flags, entry count
            for (quint32 index = 1; n >= 8 && at + 8 <= n; ++index) {
                const quint32 size = be32At(p + at);
                if (size < 8 || size > quint64(n - at))
                    break;
                if (QByteArrayView(keys.constData() + at + 4, size - 4) == "mdtacom.apple.quicktime.creationdate")
                    creationKey = index;
                at += size;
            }
        } else if (typeIs(child.type, "ilst")) {
            file.children(child.begin, child.end, [&](const XBox &item) {
                if (items.size() < 1024)
                    items.push_back(item);
                return true;
            });
        }
        return true;
    });
    for (const XBox &item : items) {
        if (creationKey != 0 && be32At(reinterpret_cast<const unsigned char *>(item.type)) == creationKey)
            dates.appleDate = dataText(file, item);
        else if (typeIs(item.type, "\xa9" "day") && dates.day.isEmpty())
            dates.day = dataText(file, item);
    }
}

/// The user data of a movie: a QuickTime ©day text, or iTunes metadata.
void readUserData(XMovieFile &file, const XBox &udta, MovieDates &dates)
{
    file.children(udta.begin, udta.end, [&](const XBox &child) {
        if (typeIs(child.type, "\xa9" "day")) {
            const QByteArray payload = file.payload(child, 4 + 64);
            if (payload.size() >= 8 && payload.mid(4, 4) == "data") {
                dates.day = dataText(file, child);
            } else if (payload.size() > 4) {
                // Text length and language, then the text.
                const auto *p = reinterpret_cast<const unsigned char *>(payload.constData());
                dates.day = payload.mid(4, (quint32(p[0]) << 8) | p[1]);
            }
        } else if (typeIs(child.type, "meta")) {
            readMeta(file, child, dates);
        }
        return true;
    });
}

MovieDates readMovieDates(XMovieFile &file)
{
    MovieDates dates;
    file.children(0, file.size(), [&](const XBox &top) {
        if (!typeIs(top.type, "moov"))
            return true;
        dates.moov = true;
        file.children(top.begin, top.end, [&](const XBox &child) {
            if (typeIs(child.type, "mvhd")) {
                unsigned char h[12];
                const quint64 size = child.end - child.begin;
                // Version and flags, then the creation time: 32 bits, or 64 in version 1.
                if (size >= 12 && file.read(child.begin, h, 12)) {
                    const quint64 created = h[0] == 1 ? be64At(h + 4) : be32At(h + 4);
                    if (created > 0 && created < quint64(1) << 40) {
                        dates.headerTime = true;
                        dates.created = qint64(created) - movieEpochOffset;
                    }
                }
            } else if (typeIs(child.type, "meta")) {
                readMeta(file, child, dates);
            } else if (typeIs(child.type, "udta")) {
                readUserData(file, child, dates);
            }
            return true;
        });
        return false;
    });
    return dates;
}

enum class Zone { None, Utc, Offset };

/// A date "yyyy-MM-ddThh:mm:ss", with ':' or '-' in the date, 'T' or ' ' before the time, an
/// optional fraction, and an optional zone: Z, or +hh:mm, +hhmm, +hh. The fields as written
/// (date and time) and the zone's offset in seconds.
bool parseMovieDate(const QByteArray &text, QDate &date, QTime &time, Zone &zone, int &offset)
{
    const QByteArray t = text.trimmed();
    const auto digits = [&t](qsizetype at, qsizetype n, int &value) {
        if (at + n > t.size())
            return false;
        value = 0;
        for (qsizetype i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return false;
            value = value * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi)
        || !digits(17, 2, sec))
        return false;
    if ((t[4] != '-' && t[4] != ':') || t[7] != t[4] || (t[10] != 'T' && t[10] != ' ') || t[13] != ':'
        || t[16] != ':')
        return false;
    date = QDate(y, mo, d);
    time = QTime(h, mi, sec);
    if (!date.isValid() || !time.isValid())
        return false;
    qsizetype at = 19;
    if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9')
            ++at;
    }
    zone = Zone::None;
    offset = 0;
    if (at == t.size())
        return true;
    if (t[at] == 'Z' && at + 1 == t.size()) {
        zone = Zone::Utc;
        return true;
    }
    if (t[at] != '+' && t[at] != '-')
        return false;
    int oh = 0, om = 0;
    const qsizetype rest = t.size() - at - 1;
    const bool ok = (rest == 2 && digits(at + 1, 2, oh)) || (rest == 4 && digits(at + 1, 2, oh) && digits(at + 3, 2, om))
                    || (rest == 5 && t[at + 3] == ':' && digits(at + 1, 2, oh) && digits(at + 4, 2, om));
    if (!ok || oh > 14 || om > 59)
        return false;
    zone = Zone::Offset;
    offset = (t[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    return true;
}

std::string captureText(const QDate &date, const QTime &time)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", date.year(), date.month(), date.day(),
                  time.hour(), time.minute(), time.second());
    return text;
}

/// The local capture text of a UTC instant (seconds since 1970); empty before 1990 and from the
/// year after next on.
std::string localCaptureText(qint64 utc)
{
    if (utc < earliestCaptureTime || utc >= latestCaptureTime())
        return std::string();
    const QDateTime local = QDateTime::fromSecsSinceEpoch(utc, Qt::LocalTime);
    return captureText(local.date(), local.time());
}

/// The capture text of a movie. A creation date written with its own UTC offset (QuickTime's
/// creation date, then ©day) is the wall-clock time where the movie was taken, as a photo's Exif
/// time is, and is taken as written; else the movie header's UTC creation time, in local time;
/// else a date in UTC, in local time; else a date without a zone, as written. Where the text is
/// the local wall time of the instant the movie gives, info receives the instant: in the hour
/// that the clocks go back the text alone names two instants.
std::string movieCaptureText(const MovieDates &dates, XCaptureInfo &info)
{
    const auto withInstant = [&info](qint64 instant, const std::string &text) {
        if (!text.empty() && localCaptureText(instant) == text) {
            info.bInstant = true;
            info.iInstant = instant;
        }
        return text;
    };
    QDate date[2];
    QTime time[2];
    Zone zone[2] = {Zone::None, Zone::None};
    bool ok[2] = {false, false};
    const QByteArray *texts[2] = {&dates.appleDate, &dates.day};
    for (int i = 0; i < 2; ++i) {
        int offset = 0;
        ok[i] = parseMovieDate(*texts[i], date[i], time[i], zone[i], offset) && plausiblePhotoYear(date[i].year());
        if (ok[i] && zone[i] == Zone::Offset)
            return withInstant(QDateTime(date[i], time[i], Qt::UTC).toSecsSinceEpoch() - offset,
                               captureText(date[i], time[i]));
    }
    if (dates.headerTime) {
        const std::string text = localCaptureText(dates.created);
        if (!text.empty())
            return withInstant(dates.created, text);
    }
    for (int i = 0; i < 2; ++i) {
        if (ok[i] && zone[i] == Zone::Utc) {
            const qint64 instant = QDateTime(date[i], time[i], Qt::UTC).toSecsSinceEpoch();
            return withInstant(instant, localCaptureText(instant));
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (ok[i])
            return captureText(date[i], time[i]);
    }
    return std::string();
}
} // namespace

XMovieFile::XMovieFile(const std::string &path)
{
    // Only a regular file is a movie; a pipe is opened without waiting for a writer.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // Once it is known to be a file, its reads may wait for the disk again (some file
    // systems refuse a read that would have to wait).
    const int flags = m_fd >= 0 ? ::fcntl(m_fd, F_GETFL) : -1;
    if (flags >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
        && ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        m_size = quint64(st.st_size);
}

XMovieFile::~XMovieFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool XMovieFile::read(quint64 pos, void *buffer, size_t n)
{
    if (m_fd < 0 || pos > m_size || n > m_size - pos)
        return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(m_fd, static_cast<char *>(buffer) + done, n - done, off_t(pos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

bool XMovieFile::box(quint64 pos, quint64 end, XBox &box)
{
    unsigned char header[16];
    if (++m_boxes > maxBoxes || pos > end || end - pos < 8 || !read(pos, header, 8))
        return false;
    std::memcpy(box.type, header + 4, 4);
    quint64 size = be32At(header);
    quint64 headerSize = 8;
    if (size == 1) {
        if (end - pos < 16 || !read(pos + 8, header + 8, 8))
            return false;
        size = be64At(header + 8);
        headerSize = 16;
    } else if (size == 0) {
        size = end - pos; // to the end of the file
    }
    if (size < headerSize || size > end - pos)
        return false;
    box.begin = pos + headerSize;
    box.end = pos + size;
    return true;
}

QByteArray XMovieFile::payload(const XBox &box, quint64 max)
{
    const quint64 n = qMin(box.end - box.begin, max);
    QByteArray bytes(qsizetype(n), Qt::Uninitialized);
    if (!read(box.begin, bytes.data(), size_t(n)))
        return QByteArray();
    return bytes;
}

MovieRead readMovieTime(const std::string &path, std::string &text, XCaptureInfo &info)
{
    XMovieFile file(path);
    if (!isMovie(file))
        return MovieRead::NotMovie;
    const MovieDates dates = readMovieDates(file);
    if (!dates.moov)
        return MovieRead::Failed;
    text = movieCaptureText(dates, info);
    return MovieRead::Read;
}
