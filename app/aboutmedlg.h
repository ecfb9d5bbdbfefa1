#pragma once
// The about dialog: picture, name and version, home page, and the back-up warning.

#include <QDialog>

namespace Ui {
class AboutMeDlg;
}

class AboutMeDlg : public QDialog
{
    Q_OBJECT
public:
    explicit AboutMeDlg(QWidget *parent);
    ~AboutMeDlg() override;

private:
    Ui::AboutMeDlg *ui;
};
