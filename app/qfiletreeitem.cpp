// One row of the file list: its listed file, the record it carries during a pass (owned or
// borrowed) and the compact facts it shows after one.

#include "app/qfiletreeitem.h"

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QHash>
#include <QTreeWidget>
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
    : QTreeWidgetItem(view, QTreeWidgetItem::Type), bOwnRecord(true), pRecord(nullptr)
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

namespace {

/// A colour of hue and saturation as light as reads well on the palette's base: dark on a
/// light base, light on a dark one.
QColor onBase(int hue, int saturation, const QPalette &palette)
{
    const int base = palette.color(QPalette::Base).lightness();
    const int lightness = qBound(100, 100 + (255 - base) * 85 / 215, 185);
    return QColor::fromHsl(hue, saturation, lightness);
}

QPalette listPalette(const QTreeWidget *list)
{
    return list ? list->palette() : QGuiApplication::palette();
}

} // namespace

QColor QFileTreeItem::predictionColour(const QPalette &palette)
{
    return palette.color(QPalette::PlaceholderText);
}

QColor QFileTreeItem::failureColour(const QPalette &palette)
{
    return onBase(0, 200, palette);
}

QColor QFileTreeItem::markColour(Mark mark, const QPalette &palette)
{
    switch (mark) {
    case MarkDone:
        return onBase(135, 150, palette);
    case MarkChange:
        return onBase(38, 220, palette);
    case MarkSkip: {
        // The placeholder colour made opaque over the base: a disc has no text to carry it.
        const QColor over = palette.color(QPalette::PlaceholderText);
        const QColor base = palette.color(QPalette::Base);
        const double a = over.alphaF();
        return QColor::fromRgbF(float(over.redF() * a + base.redF() * (1 - a)), float(over.greenF() * a + base.greenF() * (1 - a)),
                                float(over.blueF() * a + base.blueF() * (1 - a)));
    }
    case MarkFail:
        return failureColour(palette);
    case MarkNone:
        break;
    }
    return QColor();
}

QIcon QFileTreeItem::outcomeIcon(const QPalette &palette) const
{
    // One small disc per outcome and colour, drawn once: the first column tells every row's
    // outcome at the window's own size, where the 状态 column is out of sight.
    static QHash<quint64, QIcon> icons;
    const Mark mark = outcomeMark();
    if (mark == MarkNone)
        return QIcon();
    const QColor colour = markColour(mark, palette);
    const quint64 key = quint64(mark) << 32 | colour.rgba();
    const auto found = icons.constFind(key);
    if (found != icons.cend())
        return *found;
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    painter.end();
    const QIcon icon(pixmap);
    icons.insert(key, icon);
    return icon;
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
        return outcomeIcon(listPalette(treeWidget()));
    if (role == Qt::ForegroundRole && column == 9 && m_resultKind != NoResult) {
        // A preview's expectation in the placeholder colour apart from the results; a failure
        // in red.
        const QPalette palette = listPalette(treeWidget());
        if (m_resultKind == Predicted)
            return QBrush(predictionColour(palette), Qt::SolidPattern);
        return QBrush(m_resultCode < 0 ? failureColour(palette) : palette.color(QPalette::Text), Qt::SolidPattern);
    }
    return stored;
}

namespace {

int compareTexts(const QString &a, const QString &b)
{
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded : a.compare(b);
}

} // namespace

bool QFileTreeItem::lessThan(const QFileTreeItem &a, const QFileTreeItem &b, int column)
{
    switch (column) {
    case 0: {
        const int r = compareTexts(a.m_strFolder, b.m_strFolder);
        return r != 0 ? r < 0 : compareTexts(a.m_strName, b.m_strName) < 0;
    }
    case 1:
        return compareTexts(a.m_strName, b.m_strName) < 0;
    case 9:
        return compareTexts(a.m_resultKind == NoResult ? QString() : a.m_strResult,
                            b.m_resultKind == NoResult ? QString() : b.m_strResult)
            < 0;
    default:
        break;
    }
    const XRowFacts *fa = a.m_facts.get();
    const XRowFacts *fb = b.m_facts.get();
    if (!fa || !fb)
        return !fa && fb; // a row no pass has reached shows nothing, and goes first
    const auto packed = [](const XRowFacts *f, int c) -> quint64 {
        switch (c) {
        case 4:
            return f->bCollected ? f->uModify : 0;
        case 5:
            return f->bCollected ? f->uCreate : 0;
        case 7:
            return f->uNewModify;
        default:
            return f->uNewCreate;
        }
    };
    switch (column) {
    case 4:
    case 5:
        // The file's own times of a row never read are texts: they are compared as shown.
        if (!fa->bCollected || !fb->bCollected)
            return compareTexts(fa->columnText(column), fb->columnText(column)) < 0;
        return packed(fa, column) < packed(fb, column);
    case 7:
    case 8:
        return packed(fa, column) < packed(fb, column);
    default:
        return compareTexts(fa->columnText(column), fb->columnText(column)) < 0;
    }
}

bool QFileTreeItem::operator<(const QTreeWidgetItem &other) const
{
    const auto *row = dynamic_cast<const QFileTreeItem *>(&other);
    if (!row)
        return QTreeWidgetItem::operator<(other);
    const QTreeWidget *list = treeWidget();
    return lessThan(*this, *row, list ? list->sortColumn() : 0);
}
