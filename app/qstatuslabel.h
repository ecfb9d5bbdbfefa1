#pragma once
// The status line's label: shows its text elided in the middle to the width it has, and the
// whole text in its tooltip, so a long path never widens the status bar or the window.

#include <QLabel>
#include <QString>

/// A tooltip that shows text as it is: Qt shows a text that looks like HTML (a file named
/// "<b>.jpg") as HTML, so such a text is escaped into a paragraph that keeps its spaces.
QString plainToolTip(const QString &text);

class QStatusLabel : public QLabel
{
    Q_OBJECT

public:
    explicit QStatusLabel(QWidget *parent = nullptr);

    /// Sets the whole text; text() returns it, the label shows as much of it as fits.
    void setText(const QString &text);
    /// What the label shows now: the text, or its middle elided when it does not fit.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    /// The tooltip follows whether the text is cut.
    void update_tooltip();
};
