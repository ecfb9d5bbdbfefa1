// One row of the file list: its listed file, the record it carries during a pass (owned or
// borrowed) and the compact facts it shows after one.

#include "app/qfiletreeitem.h"

#include <QBrush>
#include <QColor>

#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "rules/pathtext.h"
#include "timesrc/filetimes.h"

namespace {

QString shared(QSet<QString> *pool, const QString &text)
{
    if (!pool || text.isEmpty())
        return text;
    const auto found = pool->constFind(text);
    if (found != pool->cend())
        return *found;
    pool->insert(text);
    return text;
}

} // namespace

XRowFacts *XRowFacts::fromRecord(const XFileRecord &record, const QString &sourceName, QSet<QString> *pool)
{
    auto *facts = new XRowFacts;
    const QStringList texts = recordColumnTexts(record);
    facts->strFolder = shared(pool, texts.value(0));
    // Most files keep their name: the row's own copy of it serves.
    facts->strName = texts.value(1) == sourceName ? sourceName : texts.value(1);
    facts->bCollected = record.iPhotoFlag >= 0;
    if (facts->bCollected) {
        facts->stModify = record.stModify;
        facts->stCreate = record.stCreate;
    } else {
        facts->strListedModify = texts.value(2);
        facts->strListedCreate = texts.value(3);
    }
    facts->strPhotoText = record.strPhotoText;
    facts->stNewModify = record.stNewModify;
    facts->stNewCreate = record.stNewCreate;
    facts->strWhy = shared(pool, record.strWhy);
    facts->strError = record.strError;
    facts->strNote = record.strNote;
    facts->strSkipReason = shared(pool, record.strSkipReason);
    if (!record.strSkipReason.isEmpty()) {
        facts->strSkipFolder = shared(pool, shownFolder(record.strDstRoot, record.strDstSub));
        facts->bTimeSkip = record.strSkipReason == noCaptureTimeReason(record);
    }
    facts->iPredict = record.iPredict;
    return facts;
}

QString XRowFacts::columnText(int column) const
{
    switch (column) {
    case 2:
        return strFolder;
    case 3:
        return strName;
    case 4:
        return bCollected ? systemTimeText(stModify) : strListedModify;
    case 5:
        return bCollected ? systemTimeText(stCreate) : strListedCreate;
    case 6:
        return strPhotoText;
    case 7:
        return systemTimeText(stNewModify);
    case 8:
        return systemTimeText(stNewCreate);
    default:
        return QString();
    }
}

QFileTreeItem::QFileTreeItem(QTreeWidget *view)
    : QObject(nullptr), QTreeWidgetItem(view, QTreeWidgetItem::Type), bOwnRecord(true), pRecord(nullptr)
{
}

QFileTreeItem::~QFileTreeItem()
{
    if (bOwnRecord && pRecord)
        delete pRecord;
    delete m_published.exchange(nullptr);
}

void QFileTreeItem::setRecord(XFileRecord *record, bool bOwn)
{
    pRecord = record;
    bOwnRecord = bOwn;
}

XFileRecord *QFileTreeItem::record() const
{
    return pRecord;
}

void QFileTreeItem::setSource(const QString &folder, const QString &name)
{
    m_strFolder = folder;
    m_strName = name;
}

QString QFileTreeItem::listedPath() const
{
    if (m_strFolder.endsWith(QLatin1Char('/')))
        return m_strFolder + m_strName;
    return m_strFolder + QLatin1Char('/') + m_strName;
}

void QFileTreeItem::publishFacts(XRowFacts *facts)
{
    delete m_published.exchange(facts, std::memory_order_acq_rel);
}

bool QFileTreeItem::takePublishedFacts()
{
    XRowFacts *facts = m_published.exchange(nullptr, std::memory_order_acq_rel);
    if (!facts)
        return false;
    m_facts.reset(facts);
    return true;
}

void QFileTreeItem::setResult(ResultKind kind, int iCode, const QString &strText)
{
    m_resultKind = kind;
    m_resultCode = qint8(qBound(-1, iCode, 1));
    m_strResult = strText;
}

QVariant QFileTreeItem::data(int column, int role) const
{
    // Texts written into the item itself take precedence; otherwise every text is made from the
    // row's own fields when asked, so a row stores no string per cell.
    const QVariant stored = QTreeWidgetItem::data(column, role);
    if (stored.isValid())
        return stored;
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (column) {
        case 0:
            return m_strFolder;
        case 1:
            return m_strName;
        case 9:
            return m_resultKind == NoResult ? QVariant() : QVariant(m_strResult);
        default:
            return m_facts ? QVariant(m_facts->columnText(column)) : QVariant();
        }
    }
    if (role == Qt::ForegroundRole && column == 9 && m_resultKind != NoResult) {
        // A preview's expectation in grey apart from the results; a failure in red.
        if (m_resultKind == Predicted)
            return QBrush(Qt::gray, Qt::SolidPattern);
        return QBrush(m_resultCode < 0 ? Qt::red : Qt::black, Qt::SolidPattern);
    }
    return stored;
}
