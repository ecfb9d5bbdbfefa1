// The status line's label: the text elided in the middle when painted, the whole text in the tooltip.

#include "app/qstatuslabel.h"

#include <QPainter>
#include <QStyle>
#include <QTextDocument>

QString plainToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}

QStatusLabel::QStatusLabel(QWidget *parent) : QLabel(parent, Qt::WindowFlags())
{
    // The label takes the width the status bar has left and gives it back when the bar shrinks:
    // its text never asks for more.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void QStatusLabel::setText(const QString &text)
{
    QLabel::setText(text);
    update_tooltip();
}

QString QStatusLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QSize QStatusLabel::sizeHint() const
{
    // As tall as a line of text; as wide as a few characters, however long the text is.
    return QSize(fontMetrics().averageCharWidth() * 8, QLabel::sizeHint().height());
}

QSize QStatusLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

void QStatusLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
}

void QStatusLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    update_tooltip();
}

void QStatusLabel::update_tooltip()
{
    const QString shown = shownText();
    setToolTip(shown == text() ? QString() : plainToolTip(text()));
}
