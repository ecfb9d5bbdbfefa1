#pragma once
// One row of the file list, carrying the record of its file while a pass works on it, and what
// the row shows in a compact form.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QSet>
#include <QString>
#include <QTreeWidgetItem>

#include <atomic>
#include <memory>

#include "platform/win32.h"

struct XFileRecord;

/// What a row shows once a pass has handled it, taken from its record. A million rows must fit
/// in the window's memory: a record (with its QFileInfo) costs kilobytes, this a few hundred
/// bytes, with the times kept as times and the column texts made when they are painted.
struct XRowFacts {
    QString strFolder;      ///< column 2 ("—" for a skipped row)
    QString strName;        ///< column 3
    QString strPhotoText;   ///< column 6
    QString strWhy;         ///< which time named the folder
    /// The camera of a row with a photo time of its own, as TimeShifts names it (cameraKey);
    /// empty otherwise.
    QString strCamera;
    /// Columns 4, 5, 7 and 8 as packed times (see packTime).
    quint64 uModify = 0, uCreate = 0, uNewModify = 0, uNewCreate = 0;
    qint8 iPredict = 0;     ///< an XOutcome
    bool bCollected = false;
    /// What few rows have: a reason, a note, the file's own times when they were never read.
    struct Rare {
        QString strListedModify, strListedCreate; ///< columns 4 and 5 of a row never read
        QString strError;
        QString strNote;
        QString strSkipReason;
        QString strSkipFolder;  ///< the folder a skipped row stays out of, as shown
        bool bTimeSkip = false; ///< skipped for want of a capture time: no folder to name
    };
    std::unique_ptr<Rare> rare;

    const QString &error() const;
    const QString &note() const;
    const QString &skipReason() const;
    /// Forgets the tidy's reason, note and skip (an undo has told of the row since).
    void clearReasons();

    /// The facts of record, listed under sourceName. pool: texts many rows repeat (their
    /// folder, the reasons), so that such rows share one copy; may be null.
    static XRowFacts *fromRecord(const XFileRecord &record, const QString &sourceName = QString(),
                                 QSet<QString> *pool = nullptr);
    /// Columns 2 to 8, as recordColumnTexts gives them.
    QString columnText(int column) const;
    /// A SYSTEMTIME in 8 bytes and back, to the second, for any valid time.
    static quint64 packTime(const SYSTEMTIME &time);
    static SYSTEMTIME unpackTime(quint64 packed);
};

/// Not a QObject: at a million rows the object's private part alone would cost more than a
/// hundred megabytes, and a row needs neither signals nor a thread of its own.
class QFileTreeItem : public QTreeWidgetItem
{
public:
    explicit QFileTreeItem(QTreeWidget *view = nullptr);
    ~QFileTreeItem() override;

    /// Attaches a record; the one attached before is neither deleted nor copied.
    void setRecord(XFileRecord *record, bool bOwn);
    XFileRecord *record() const;

    /// The listed folder and name (columns 0 and 1), fixed for the row's life.
    void setSource(const QString &folder, const QString &name);
    const QString &folder() const { return m_strFolder; }
    const QString &name() const { return m_strName; }
    /// The folder and name joined: the path the search listed.
    QString listedPath() const;

    /// From the pass's thread: the facts of the row just handled, for the GUI thread to show.
    void publishFacts(XRowFacts *facts);
    /// In the GUI thread, after the row's finish signal: the published facts become the shown
    /// ones. False when none were published.
    bool takePublishedFacts();
    /// The shown facts (null before a pass has handled the row).
    XRowFacts *facts() const { return m_facts.get(); }

    /// Column 9: a preview's expectation (grey) or a result (red for a failure).
    enum ResultKind : quint8 { NoResult, Predicted, Executed };
    void setResult(ResultKind kind, int iCode, const QString &strText);
    ResultKind resultKind() const { return ResultKind(m_resultKind); }
    int resultCode() const { return m_resultCode; }

    /// The row's outcome as the disc in its first column shows it: done (or to be transferred),
    /// another name or a replaced file, skipped, failed.
    enum Mark { MarkNone, MarkDone, MarkChange, MarkSkip, MarkFail };
    Mark outcomeMark() const;

    QVariant data(int column, int role) const override;

    /// The colours of the list, from its palette so that a dark theme reads as well as a light
    /// one: a preview's expectation in the placeholder colour, a result in the text colour, a
    /// failure in a red as far from the base as the text is, and the outcome discs alike.
    static QColor predictionColour(const QPalette &palette);
    static QColor failureColour(const QPalette &palette);
    static QColor markColour(Mark mark, const QPalette &palette);

    /// The list's order by column: names and texts ignoring case (then exactly), times by
    /// time, no text first. Reads only what the GUI thread has taken over, never a record.
    static bool lessThan(const QFileTreeItem &a, const QFileTreeItem &b, int column);
    bool operator<(const QTreeWidgetItem &other) const override;

    bool bOwnRecord;
    XFileRecord *pRecord;

private:
    QIcon outcomeIcon(const QPalette &palette) const;

    QString m_strFolder;
    QString m_strName;
    std::unique_ptr<XRowFacts> m_facts;
    std::atomic<XRowFacts *> m_published{nullptr};
    QString m_strResult;
    qint8 m_resultCode = 0;
    quint8 m_resultKind = NoResult;
};

Q_DECLARE_METATYPE(QFileTreeItem *)
