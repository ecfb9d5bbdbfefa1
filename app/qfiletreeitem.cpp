// One row of the file list: its listed file, the record it carries during a pass (owned or
// borrowed) and the compact facts it shows after one.

#include "app/qfiletreeitem.h"

#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "engine/xfilerecord.h"
#include "engine/rowtexts.h"
#include "engine/xprediction.h"
#include "rules/pathtext.h"
#include "rules/timeshift.h"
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
    facts->strPhotoText = record.strPhotoText;
    facts->strWhy = shared(pool, record.strWhy);
    if (record.iPhotoFlag == 1)
        facts->strCamera = shared(pool, cameraKey(record.strCamera, record.fiSrc.absolutePath()));
    facts->uNewModify = packTime(record.stNewModify);
    facts->uNewCreate = packTime(record.stNewCreate);
    facts->iPredict = qint8(record.iPredict);
    if (facts->bCollected) {
        facts->uModify = packTime(record.stModify);
        facts->uCreate = packTime(record.stCreate);
    }
    if (!facts->bCollected || !record.strError.isEmpty() || !record.strNote.isEmpty()
        || !record.strSkipReason.isEmpty()) {
        auto rare = std::make_unique<Rare>();
        if (!facts->bCollected) {
            rare->strListedModify = texts.value(2);
            rare->strListedCreate = texts.value(3);
        }
        rare->strError = record.strError;
        rare->strNote = record.strNote;
        rare->strSkipReason = shared(pool, record.strSkipReason);
        if (!record.strSkipReason.isEmpty()) {
            rare->strSkipFolder = shared(pool, shownFolder(record.strDstRoot, record.strDstSub));
            rare->bTimeSkip = record.strSkipReason == noCaptureTimeReason(record);
        }
        facts->rare = std::move(rare);
    }
    return facts;
}

namespace {
const QString noText;
}

const QString &XRowFacts::error() const
{
    return rare ? rare->strError : noText;
}

const QString &XRowFacts::note() const
{
    return rare ? rare->strNote : noText;
}

const QString &XRowFacts::skipReason() const
{
    return rare ? rare->strSkipReason : noText;
}

void XRowFacts::clearReasons()
{
    if (!rare)
        return;
    rare->strError.clear();
    rare->strNote.clear();
    rare->strSkipReason.clear();
}

quint64 XRowFacts::packTime(const SYSTEMTIME &t)
{
    // The texts show whole seconds: the milliseconds are not kept. A field beyond its byte (no
    // valid time has one) is kept whole by the year's 16 bits only.
    return quint64(t.wYear) << 48 | quint64(t.wMonth & 0xff) << 40 | quint64(t.wDay & 0xff) << 32
        | quint64(t.wHour & 0xff) << 24 | quint64(t.wMinute & 0xff) << 16 | quint64(t.wSecond & 0xff) << 8
        | quint64(t.wDayOfWeek & 0xff);
}

SYSTEMTIME XRowFacts::unpackTime(quint64 packed)
{
    SYSTEMTIME t{};
    t.wYear = WORD(packed >> 48);
    t.wMonth = WORD(packed >> 40 & 0xff);
    t.wDay = WORD(packed >> 32 & 0xff);
    t.wHour = WORD(packed >> 24 & 0xff);
    t.wMinute = WORD(packed >> 16 & 0xff);
    t.wSecond = WORD(packed >> 8 & 0xff);
    t.wDayOfWeek = WORD(packed & 0xff);
    return t;
}

QString XRowFacts::columnText(int column) const
{
    switch (column) {
    case 2:
        return strFolder;
    case 3:
        return strName;
    case 4:
        return bCollected ? systemTimeText(unpackTime(uModify)) : (rare ? rare->strListedModify : QString());
    case 5:
        return bCollected ? systemTimeText(unpackTime(uCreate)) : (rare ? rare->strListedCreate : QString());
    case 6:
        return strPhotoText;
    case 7:
        return systemTimeText(unpackTime(uNewModify));
    case 8:
        return systemTimeText(unpackTime(uNewCreate));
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

QFileTreeItem::Mark QFileTreeItem::outcomeMark() const
{
    if (m_resultKind == Executed)
        return m_resultCode < 0 ? MarkFail : m_resultCode > 0 ? MarkSkip : MarkDone;
    if (m_resultKind != Predicted)
        return MarkNone;
    switch (m_facts ? int(m_facts->iPredict) : int(OutcomeFail)) {
    case OutcomePlain:
        return MarkDone;
    case OutcomeRename:
    case OutcomeOverwrite:
        return MarkChange;
    case OutcomeSkip:
        return MarkSkip;
    default:
        return MarkFail;
    }
}

QIcon QFileTreeItem::outcomeIcon() const
{
    // One small disc per outcome, drawn once: the first column tells every row's outcome at
    // the window's own size, where the 状态 column is out of sight.
    static QIcon icons[MarkFail + 1];
    const Mark mark = outcomeMark();
    if (mark == MarkNone)
        return QIcon();
    if (icons[mark].isNull()) {
        static const QColor colours[] = {QColor(), QColor(0x2e, 0x9d, 0x4a), QColor(0xd0, 0x8a, 0x10),
                                         QColor(0x8a, 0x8a, 0x8a), QColor(0xd3, 0x2f, 0x2f)};
        QPixmap pixmap(12, 12);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colours[mark]);
        painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
        painter.end();
        icons[mark] = QIcon(pixmap);
    }
    return icons[mark];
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
    if (role == Qt::DecorationRole && column == 0 && m_resultKind != NoResult)
        return outcomeIcon();
    if (role == Qt::ForegroundRole && column == 9 && m_resultKind != NoResult) {
        // A preview's expectation in grey apart from the results; a failure in red.
        if (m_resultKind == Predicted)
            return QBrush(Qt::gray, Qt::SolidPattern);
        return QBrush(m_resultCode < 0 ? Qt::red : Qt::black, Qt::SolidPattern);
    }
    return stored;
}
