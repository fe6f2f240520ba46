// The pages behind the page buttons (with their portal reports), the
// one-key check, and the service buttons of the portal's lists.
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMutexLocker>
#include <QPixmap>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QStackedWidget>
#include <QThread>
#include <QTime>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebPage>
#include <QWebView>

#include "HttpClient.h"
#include "appContext.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowSupport.h"

namespace {

// The explicit length passes on the whole string, so the end is not searched for by a terminating
// NUL.
QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The picture behind a service button; an empty icon when it cannot be had.
QIcon downloadIcon(const std::string& url) {
    if (url.empty()) return QIcon();
    // The request runs on the calling thread: a grid being filled waits here for one picture after
    // the other. A failed request or bytes that are no picture give the empty icon, so the button
    // still appears with its text.
    CHttpClient client;
    std::string body;
    if (!client.HttpGet(url, body, 3)) return QIcon();
    QImage image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(body.data()), static_cast<int>(body.size()))) return QIcon();
    return QIcon(QPixmap::fromImage(image));
}

// The returned list is constructed before the lock is released, so the copy is taken entirely
// under the mutex. Callers can then go through it during slow work, such as the picture downloads,
// without holding the mutex.
template <class T>
QList<T> copyUnder(QMutex& mutex, const QList<T>& list) {
    QMutexLocker lock(&mutex);
    return list;
}

}  // namespace

// ---- page switch ----

void MainWindow::showPage(QWidget* page, const std::string& channelId) {
    ui->stackedWidget->setCurrentWidget(page);
    {
        // The inner block releases the mutex before the thread is started. While an earlier report
        // runs, the new id is stored but no further run begins for it.
        QMutexLocker lock(&g_AppContext.m_mutex);
        g_AppContext.m_strChannelId = channelId;
    }
    m_callChannelThread.start();  // does nothing while the previous report runs
}

void MainWindow::on_pushButton_UKey_clicked() { showPage(ui->page_UKey, UKEY_MGR_CHANNEL_ID); }

void MainWindow::on_pushButton_Diagnose_clicked() {
    // Every visit starts with an empty bar and text; createDiagnosePage does its styling on the
    // first visit and returns at once later.
    ui->progressBar_OneKeyCheck->setValue(0);
    ui->label_OneKeyCheck->setText("");
    createDiagnosePage();
    showPage(ui->page_Diagnose, ENV_CHECK_CHANNEL_ID);
}

void MainWindow::on_pushButton_UserService_clicked() {
    if (!m_bUserServiceBuilt) buildUserServicePage();
    showPage(ui->page_UserService, USER_SERVICE_CHANNEL_ID);
}

void MainWindow::on_pushButton_BussinessService_clicked() {
    if (!m_bBusinessBuilt) buildBusinessPage();
    showPage(ui->page_BussinessService, BUSSINESS_CHANNEL_ID);
}

// ---- diagnosis ----

// A simulation: it examines nothing and ends at 100 % on the GUI thread.
void MainWindow::on_pushButton_OneKeyCheck_clicked() {
    QProgressBar* bar = ui->progressBar_OneKeyCheck;
    QLabel* label = ui->label_OneKeyCheck;
    label->setText("");
    // The seed is the number of seconds since midnight, for example 3610 at 01:00:10, so two runs
    // begun in the same second take the same steps.
    QRandomGenerator random(static_cast<quint32>(QTime(0, 0).secsTo(QTime::currentTime())));
    const int maxSleep = windowDelays().checkStepMaxMs;
    bar->setRange(0, 100);
    // bounded(3) gives 0 to 2, so v grows by 1 to 3 and the loop makes between 34 and 101 passes.
    for (int v = 0; v < 101; v += static_cast<int>(random.bounded(3)) + 1) {
        bar->setValue(v);
        label->setText(QString::asprintf("%d%%", v));
        // The loop keeps the GUI thread from its event loop, so the label must be painted here at
        // once; a plain update would show after the loop.
        label->repaint();
        // The bound is exclusive: 200 gives pauses of 0 to 199 ms. A maximum of 0 switches the
        // pauses off.
        if (maxSleep > 0) QThread::msleep(random.bounded(static_cast<quint32>(maxSleep)));
    }
    // The steps can jump over 100, for example from 99 to 101, so the end value is set explicitly.
    bar->setValue(100);
    label->setText("系统检测完成！");
}

// ---- user service ----

void MainWindow::buildUserServicePage() {
    const QList<CChannel> channels = copyUnder(mutexChannelList, g_AppContext.m_listChannel);
    QString url;
    // There is no break, so the last channel of this name wins. Without one the URL stays empty,
    // isWebUrl rejects it and nothing is loaded.
    for (const CChannel& channel : channels)
        if (fromUtf8(channel.m_strChannelName) == "用户服务") url = fromUtf8(channel.m_strChannelUrl).trimmed();
    const QUrl page(url);
    if (isWebUrl(page)) m_userServiceView->load(page);

    // indexOf gives -1 for a view that is not in the layout yet; a second build must not add it
    // again.
    if (ui->verticalLayout_UserService->indexOf(m_userServiceView) < 0)
        ui->verticalLayout_UserService->addWidget(m_userServiceView);
    // With all links delegated, the view does not follow a click itself but emits linkClicked,
    // which the next line routes to slotOpenUrl. The unique connection keeps a rebuild from
    // handling one click twice.
    m_userServiceView->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(m_userServiceView, &QWebView::linkClicked, this, &MainWindow::slotOpenUrl, Qt::UniqueConnection);
    m_bUserServiceBuilt = true;
}

// ---- service grids ----

void MainWindow::fillGrid(QGridLayout* grid, const QList<CServiceApp>& records, int columns, const QString& style,
                          void (MainWindow::*clicked)()) {
    // A rebuild replaces the earlier buttons.
    while (QLayoutItem* item = grid->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater takes effect when control returns to the event loop, so the old button
            // is hidden now to keep it from showing among the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over ownership of the layout item, and deleting the item does not delete
        // its widget; both need their own removal.
        delete item;
    }
    for (int i = 0; i < records.size(); ++i) {
        const CServiceApp& record = records.at(i);
        auto* button = new QToolButton;
        button->setText(fromUtf8(record.m_strServiceName));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIcon(downloadIcon(record.m_strServicePicUrl));
        button->setIconSize(QSize(50, 50));
        button->setStyleSheet(style);
        // openService reads this position back to find the record, so the buttons must keep the
        // order of the list.
        button->setProperty("index", QString::number(i));
        // Records fill the grid row by row: with 6 columns, i = 8 lands in row 1, column 2. Adding
        // the button to the layout also gives it a parent that owns it once the layout belongs to
        // a widget.
        grid->addWidget(button, i / columns, i % columns, Qt::AlignLeft | Qt::AlignTop);
        connect(button, &QToolButton::clicked, this, clicked);
    }
}

void MainWindow::buildBusinessPage() {
    QGridLayout* grid = ui->gridLayout_BussinessService;
    for (int i = 0; i < 6; ++i) {
        grid->setColumnStretch(i, 1);
        grid->setRowStretch(i, 1);
    }
    // fillGrid gets a copy, so the service list stays unlocked while the pictures are fetched.
    fillGrid(grid, copyUnder(mutexServiceList, g_AppContext.m_listService), 6, "min-width:90px; min-height:90px;",
             &MainWindow::slotOnClickBussinessServiceButton);
    m_bBusinessBuilt = true;
}

void MainWindow::buildRecommendGrid() {
    QGridLayout* grid = ui->gridLayout_App;
    grid->setSpacing(0);
    for (int i = 0; i < 3; ++i) {
        grid->setColumnStretch(i, 1);
        grid->setRowStretch(i, 1);
    }
    fillGrid(grid, copyUnder(mutexRecommendList, g_AppContext.m_listRecommendApp), 3,
             "min-width:80px; min-height:80px;", &MainWindow::slotOnClickRecommendAppButton);
}

// Must be reached from a slot that a button's clicked signal invoked, since sender() is null
// otherwise. The list is the shared one, passed by reference, and may be read only under the mutex
// passed with it.
void MainWindow::openService(const QList<CServiceApp>& list, QMutex& mutex) {
    const QObject* button = sender();
    if (!button) return;
    bool ok = false;
    const int index = button->property("index").toString().toInt(&ok);
    if (!ok) return;
    CServiceApp record;
    {
        QMutexLocker lock(&mutex);
        // The shared list may have changed since the grid was built, so the button's index is
        // checked against its present size, under the same lock as the read.
        if (index < 0 || index >= list.size()) return;
        record = list.at(index);
    }
    openWebUrl(QUrl(fromUtf8(record.m_strServiceUrl)));
    {
        QMutexLocker lock(&g_AppContext.m_mutex);
        // The two mutexes are held one after the other, never together, so no lock order arises
        // between them. The record is stored and the thread started whether or not the URL could
        // be opened.
        g_AppContext.m_curService = record;
    }
    m_callServiceThread.start();
}

void MainWindow::slotOnClickBussinessServiceButton() { openService(g_AppContext.m_listService, mutexServiceList); }

void MainWindow::slotOnClickRecommendAppButton() { openService(g_AppContext.m_listRecommendApp, mutexRecommendList); }
