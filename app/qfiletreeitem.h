#pragma once
// One row of the file list, carrying the record of its file while a pass works on it, and what
// the row shows in a compact form.

#include <QObject>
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
    SYSTEMTIME stModify{}, stCreate{}, stNewModify{}, stNewCreate{};
    /// Columns 4 and 5 of a row whose times were never read (the file's own times as listed).
    QString strListedModify, strListedCreate;
    QString strWhy;         ///< which time named the folder
    QString strError;
    QString strNote;
    QString strSkipReason;
    QString strSkipFolder;  ///< the folder a skipped row stays out of, as shown
    int iPredict = 0;       ///< an XOutcome
    bool bCollected = false;
    bool bTimeSkip = false; ///< skipped for want of a capture time: no folder to name

    /// The facts of record, listed under sourceName. pool: texts many rows repeat (their
    /// folder, the reasons), so that such rows share one copy; may be null.
    static XRowFacts *fromRecord(const XFileRecord &record, const QString &sourceName = QString(),
                                 QSet<QString> *pool = nullptr);
    /// Columns 2 to 8, as recordColumnTexts gives them.
    QString columnText(int column) const;
};

class QFileTreeItem : public QObject, public QTreeWidgetItem
{
    Q_OBJECT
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

    QVariant data(int column, int role) const override;

    bool bOwnRecord;
    XFileRecord *pRecord;

private:
    QString m_strFolder;
    QString m_strName;
    std::unique_ptr<XRowFacts> m_facts;
    std::atomic<XRowFacts *> m_published{nullptr};
    QString m_strResult;
    qint8 m_resultCode = 0;
    quint8 m_resultKind = NoResult;
};

Q_DECLARE_METATYPE(QFileTreeItem *)
