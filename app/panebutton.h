#pragma once
// The check button that opens one of the panes beside the file list, placed in the row of the
// window's buttons.

#include <QBoxLayout>
#include <QLayoutItem>
#include <QString>
#include <QToolButton>
#include <QWidget>

/// A checkable button named name with text, put into buttonRow at iIndex and into the keyboard
/// order where it stands, after the button before it.
inline QToolButton *addPaneButton(QWidget *window, QBoxLayout *buttonRow, int iIndex, const QString &name,
                                  const QString &text)
{
    auto *button = new QToolButton(window);
    button->setObjectName(name);
    button->setText(text);
    button->setCheckable(true);
    button->setMinimumSize(0, 28);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    buttonRow->insertWidget(iIndex, button);
    if (QLayoutItem *before = buttonRow->itemAt(iIndex - 1); before && before->widget())
        QWidget::setTabOrder(before->widget(), button);
    return button;
}
