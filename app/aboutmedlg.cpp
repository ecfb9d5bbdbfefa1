// The about dialog's setup from its form: the version, the home page link and the back-up warning.

#include "app/aboutmedlg.h"

#include "ui_aboutmedlg.h"

AboutMeDlg::AboutMeDlg(QWidget *parent) : QDialog(parent), ui(new Ui::AboutMeDlg)
{
    Q_INIT_RESOURCE(kadrelo);
    ui->setupUi(this);
    // Only a close button in the title bar: no context help.
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    ui->lb2->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

AboutMeDlg::~AboutMeDlg()
{
    delete ui;
}
