// The main window's look: frame, title strip, sprites, style sheets of the
// tabs, pages and panels, styled once when first shown.
#include <QHeaderView>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowSupport.h"

// Shared by the push buttons of the certificate, PIN and diagnosis pages; the three rules swap the
// border picture for the normal, hovered and pressed states.
const char* const MainWindow::kImageButtonStyle =
    "QPushButton{border-image: url(:/new/prefix1/skin/btn.png);color: rgb(255,255,255);}"
    "QPushButton:hover{border-image: url(:/new/prefix1/skin/btn2.png);}"
    "QPushButton:pressed{border-image: url(:/new/prefix1/skin/btn3.png);}";

namespace {
const QString kSkin = ":/new/prefix1/skin/";
}

void MainWindow::setWindowStyle() {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setScaledBackground(ui->widgetTitle, kSkin + "bg.bmp");
    // Freezes the window at the size it has now. Backgrounds scaled to widget sizes are not scaled
    // again later, so they count on a fixed layout.
    setFixedSize(size());
    // The form places its widgets in pixels: its texts get a size in pixels
    // too (the two headings of the PIN tab keep the size the form gives them).
    setStyleSheet(
        "QWidget{font-size:12px;}"
        "QWidget#tab_PinModify QLabel#label,QWidget#tab_PinModify QLabel#label_3{font-size:12pt;}"
        "QTableView{selection-background-color:rgb(46,139,98);}");
    setWindowIcon(QIcon(":/ico/DRAV.ico"));

    // The 3 is the number of frames side by side in the picture: SetButtonStyle divides the width
    // by it and fixes the button at the size of one frame.
    SetButtonStyle(ui->pushButton_close, kSkin + "close.bmp", 3);
    SetButtonStyle(ui->pushButton_minimum, kSkin + "min.bmp", 3);
    SetButtonStyle(ui->pushButton_refresh, kSkin + "refresh.bmp", 3);
    SetButtonStyle(ui->pushButton_UKey, kSkin + "uk.bmp", 3);
    SetButtonStyle(ui->pushButton_Diagnose, kSkin + "ec.bmp", 3);
    SetButtonStyle(ui->pushButton_UserService, kSkin + "us.bmp", 3);
    SetButtonStyle(ui->pushButton_BussinessService, kSkin + "bs.bmp", 3);
    ui->pushButton_close->setToolTip("关闭");
    ui->pushButton_minimum->setToolTip("最小化");
    ui->pushButton_refresh->setToolTip("刷新");
    // Marks the button of the page that is opened at the end of this method, since no click does
    // it for the first page.
    ui->pushButton_UKey->setChecked(true);

    ui->statusBar->showMessage("网络连接状态检测中...");

    // Starting from the current palette changes the window background alone and keeps the other
    // colours.
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(kSkin + "bg_color.bmp")));
    setPalette(pal);

    ui->tabWidget_UKeyManager->setStyleSheet(
        "QTabWidget::pane{border: 0.5px solid gray;}"
        "QTabBar::tab{background-image:url(:/new/prefix1/skin/tabbar_normal.png);min-width:100px; min-height:30px; }"
        "QTabBar::tab:hover{background-image:url(:/new/prefix1/skin/tabbar_hover.png);}"
        "QTabBar::tab:selected{background-image:url(:/new/prefix1/skin/btn.png);}");
    ui->stackedWidget->setStyleSheet("QWidget#stackedWidget{border:0.5px solid gray};");

    // Calling the slot directly opens the first page the same way as a click does, including its
    // channel report.
    on_pushButton_UKey_clicked();
    // The tab bar emits its clicked signal for real clicks only, so the first tab has to be built
    // by hand.
    on_tabWidget_UKeyManager_tabBarClicked(0);
}

void MainWindow::createRightWidget() {
    // The style sheets below select by object name, so these names must match them. The selectors
    // keep the border lines off the child widgets, which would take over an unqualified rule.
    ui->widget_Right->setObjectName("widget_Right");
    ui->widget_News->setObjectName("widget_News");
    ui->widget_App->setObjectName("widget_App");
    ui->widget_Right->setStyleSheet("QWidget#widget_Right{border-bottom:0.5px solid gray}");
    ui->widget_News->setStyleSheet("QWidget#widget_News{border-bottom:0.5px solid gray}");
    ui->widget_App->setStyleSheet(
        "QWidget#widget_App{border-top:0.5px solid gray};QWidget#widget_App{border-bottom:0.5px solid gray};");
}

// A tab is styled when it is first clicked; the create methods return at once when their tab is
// built, so repeated clicks cost nothing. Other indexes do nothing.
void MainWindow::on_tabWidget_UKeyManager_tabBarClicked(int index) {
    if (index == 0) createTabCertManager();
    if (index == 1) createTabPinModify();
}

void MainWindow::createTabCertManager() {
    if (m_bCertTabBuilt) return;
    setScaledBackground(ui->widget_CertTitle, kSkin + "sign.png");
    // Both certificate tables get the same layout: two columns, a name and its value, and no rows
    // until a certificate is shown.
    for (QTableWidget* table : {ui->tableWidget_SignCert, ui->tableWidget_EncryptCert}) {
        table->setColumnCount(2);
        table->setRowCount(0);
        table->verticalHeader()->setDefaultSectionSize(24);
        table->setColumnWidth(0, 100);
        // The two columns take 100 + 204 = 304 pixels. The horizontal scroll bar is switched off
        // below, so a wider table would leave its right edge without a bar to reach it.
        table->setColumnWidth(1, 204);
        table->verticalHeader()->setVisible(false);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setAlternatingRowColors(true);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setStyleSheet("alternate-background-color:white;background:rgb(241,253,253)");
    }
    // The labels are set after the column count, because labels beyond the existing columns are
    // ignored.
    ui->tableWidget_SignCert->setHorizontalHeaderLabels({"签名证书", "属性值"});
    ui->tableWidget_EncryptCert->setHorizontalHeaderLabels({"加密证书", "属性值"});
    ui->tableWidget_SignCert->horizontalHeader()->setStyleSheet(
        "QHeaderView::section{background-color:rgb(243,253,253);};");
    ui->tableWidget_EncryptCert->horizontalHeader()->setStyleSheet(
        "QHeaderView::section{background-color:rgb(241,253,253);};");
    for (QPushButton* b :
         {ui->pushButton_CertPrev, ui->pushButton_CertNext, ui->pushButton_CertOutput, ui->pushButton_CertRenewel})
        b->setStyleSheet(kImageButtonStyle);
    ui->textEdit_CetInf->setStyleSheet("background-image:url(:/new/prefix1/skin/bg_color.bmp)");
    // The text colour goes through the palette, while the background picture comes from the style
    // sheet.
    QPalette pal = ui->textEdit_CetInf->palette();
    pal.setColor(QPalette::Text, QColor("red"));
    ui->textEdit_CetInf->setPalette(pal);
    // Set last, so the flag stands for a completely styled tab. The early return at the top relies
    // on it.
    m_bCertTabBuilt = true;
}

// Works like the certificate tab: styled once, guarded by its own flag, with pictures scaled to
// the sizes the widgets have at this moment.
void MainWindow::createTabPinModify() {
    if (m_bPinTabBuilt) return;
    setScaledBackground(ui->widget_PinModifyTitle, kSkin + "pin.png");
    setScaledBackground(ui->widget_PinLeft, kSkin + "pin_left.png");
    for (QPushButton* b : {ui->pushButton_Verify, ui->pushButton_Confirm, ui->pushButton_Reset})
        b->setStyleSheet(kImageButtonStyle);
    ui->lineEdit_Tips->setStyleSheet("background-image:url(:/new/prefix1/skin/bg_color.bmp)");
    m_bPinTabBuilt = true;
}

// Called at every click on the diagnosis button, before the page is shown; after the first call
// the flag makes it return at once.
void MainWindow::createDiagnosePage() {
    if (m_bDiagnoseBuilt) return;
    setScaledBackground(ui->widget_DiagnoseTitle, kSkin + "diagnose.png");
    ui->pushButton_OneKeyCheck->setStyleSheet(kImageButtonStyle);
    // The bar hides its own text because the check writes the percentage into label_OneKeyCheck.
    ui->progressBar_OneKeyCheck->setTextVisible(false);
    ui->progressBar_OneKeyCheck->setStyleSheet(
        "QProgressBar::chunk{background-color: rgb(122,197,49);   width: 20px;}");
    ui->label_OneKeyCheck->setStyleSheet("color:rgb(97,144,195)");
    m_bDiagnoseBuilt = true;
}
