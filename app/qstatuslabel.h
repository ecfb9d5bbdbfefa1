#pragma once
// The status line's label: shows its text elided in the middle to the width it has, and the
// whole text in its tooltip, so a long path never widens the status bar or the window.

#include <QLabel>
#include <QString>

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
