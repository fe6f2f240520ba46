// The main window's life: construction, stop, frame and dragging, tray,
// net state, notices, refresh and exit.
#include "mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include "MOTRUCodes.h"
#include "appContext.h"
#include "loadMOTRU.h"
#include "refusedPins.h"
#include "ui_mainwindow.h"
#include "util.h"
#include "windowSupport.h"

const std::string UKEY_MGR_CHANNEL_ID = "1000";
const std::string ENV_CHECK_CHANNEL_ID = "2000";
const std::string BUSSINESS_CHANNEL_ID = "3000";
const std::string USER_SERVICE_CHANNEL_ID = "5000";

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
    initWindowResources();
    ui->setupUi(this);

    // Connected before the threads start; the emitters run on their own threads.
    connect(&m_initThread, &CInitThread::signalUpdateNetState, this, &MainWindow::slotUpdateNetState);
    connect(&m_initThread.m_heartBeat, &CHttpHeartBeat::signalUpdateNetState, this, &MainWindow::slotUpdateNetState);
    connect(&m_initThread.m_heartBeat.m_getMsg, &CHttpGetMsg::signalUpdateNoticeInf, this,
            &MainWindow::slotGetNoticeInf);
    connect(&m_usbThread, &usbThread::singalUpdateUSB, this, &MainWindow::slotUpdateUSB);

    // Signals from these threads are queued to the window's thread, so the connected slots can
    // touch widgets directly.
    m_initThread.start();
    m_userServiceView = new QWebView;
    m_usbThread.start();

    setWindowStyle();
    createRightWidget();
    buildRecommendGrid();
    createNoticeView();

    // The certificate lists must be filled before insertCertTable draws from them.
    parseCert();
    createTray();
    m_nCertIndex = 0;
    insertCertTable();
    // An empty date would count as 0 days left and bring up the expiry notice for any positive
    // limit, even with no certificate read.
    if (!m_strNotAfter.isEmpty()) checkCertNotAfter();
}

MainWindow::~MainWindow() {
    // The threads are members, and destroying a QThread that still runs aborts the program, so
    // each has to end before the members go. wait() returns at once for a thread that was never
    // started.
    m_initThread.stopAndWait();
    for (QThread* t :
         std::initializer_list<QThread*>{&m_logoutThread, &m_serviceListThread, &m_channelListThread,
                                         &m_recommendAppListThread, &m_callChannelThread, &m_callServiceThread})
        t->wait();
    m_usbThread.stop();
    // The view is created without a parent. Once it has been placed in a page its parent deletes
    // it, and deleting it here as well would free it twice.
    if (m_userServiceView && !m_userServiceView->parent()) delete m_userServiceView;
    delete ui;
}

// ---- frame ----

void MainWindow::on_pushButton_close_clicked() { hide(); }

// Hides instead of minimising, as the close button does; the program runs on, and the tray menu or
// a double click on the icon brings the window back.
void MainWindow::on_pushButton_minimum_clicked() { hide(); }

void MainWindow::mousePressEvent(QMouseEvent* event) {
    m_bPressed = true;
    // The cursor's distance from the window's corner, subtracted again on each move: with the
    // window at (100,100) and a press at (130,110) it is (30,10), so a cursor at (150,120) asks
    // for (120,110).
    m_dragOffset = event->globalPos() - pos();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!m_bPressed || event->buttons() == Qt::NoButton) return;
    const QPoint target = event->globalPos() - m_dragOffset;
    if (target.manhattanLength() > QApplication::startDragDistance()) {
        move(target);
        m_dragOffset = event->globalPos() - pos();
    }
}

void MainWindow::mouseReleaseEvent(QMouseEvent*) { m_bPressed = false; }

// ---- tray ----

void MainWindow::createTray() {
    // Icon and menu are children of the window, so Qt deletes them with it.
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(QIcon(":/ico/DRAV.ico"));
    m_trayIcon->setToolTip("Kavodrin");

    m_trayMenu = new QMenu(this);
    m_showAction = m_trayMenu->addAction("显示");
    m_trayMenu->addSeparator();
    m_refreshAction = m_trayMenu->addAction("刷新");
    m_trayMenu->addSeparator();
    m_exitAction = m_trayMenu->addAction("退出");
    m_trayIcon->setContextMenu(m_trayMenu);

    connect(m_showAction, &QAction::triggered, this, &MainWindow::m_sHandleShowWindowAction);
    connect(m_refreshAction, &QAction::triggered, this, &MainWindow::m_RefreshAction);
    connect(m_exitAction, &QAction::triggered, this, &MainWindow::m_sHandleExitAction);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_activatedSysTrayIcon);
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::slotTrayClick);
    m_trayIcon->setVisible(true);
}

void MainWindow::balloon(const QString& title, const QString& text) {
    if (m_trayIcon) m_trayIcon->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void MainWindow::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) m_sHandleShowWindowAction();
}

void MainWindow::m_sHandleShowWindowAction() {
    show();
    raise();
    activateWindow();
}

void MainWindow::slotTrayClick() { openWebUrl(QUrl(m_strNoticeUrl)); }

void MainWindow::slotGetNoticeInf(QString title, QString content, QString url) {
    // Stored before the balloon appears, so that slotTrayClick opens this notice's address. Only
    // one is kept: a newer notice replaces it.
    m_strNoticeUrl = url;
    balloon(title, content);
}

void MainWindow::slotOpenUrl(const QUrl& url) { openWebUrl(url); }

void MainWindow::slotUpdateUSB(QString title, QString content) {
    balloon(title, content);
    QThread::msleep(static_cast<unsigned long>(windowDelays().usbSettleMs));  // let the driver see the change
    // The title doubles as the kind of event: only the removal text leads to forgetting PINs,
    // while any change of keys leads to a fresh read.
    if (title == QString::fromUtf8(usbThread::kRemovedTitle)) forgetPulledKeys();
    parseCert();
    // The lists are new, so an index into the old ones has no meaning and paging starts over.
    m_nCertIndex = 0;
    insertCertTable();
}

// A removal does not say which key went: with no key left every refused PIN
// is forgotten, with one key left those of the others; among several keys
// (which renewal refuses anyway) the one pulled out cannot be told.
void MainWindow::forgetPulledKeys() {
    certview::Collection coll(loadMOTRU::getInstance());
    // Starts at 0 and is set by onlyKeySerial. Any code but the one for no device, including the
    // -1 for a collection that could not be made, leaves the refused PINs as they are.
    int code = 0;
    const QString present = coll.onlyKeySerial(&code);
    if (!present.isEmpty())
        refusedPins::forgetAllBut(present);
    else if (code == ERR_CERTIFICATECOLLECTIONX_NOTANYDEVICE)
        refusedPins::forgetAllBut(QString());
}

// ---- portal state ----

void MainWindow::slotUpdateNetState(int State) {
    // Only 2 means connected; any other value is recorded as 1, which keeps m_bOnline and
    // m_nNetState in step. The exit action later reads m_bOnline.
    if (State == 2) {
        ui->statusBar->showMessage("  √已连接至服务器");
        g_AppContext.m_bOnline = true;
        g_AppContext.m_nNetState = 2;
    } else {
        ui->statusBar->showMessage("  ×未连接到服务器");
        g_AppContext.m_bOnline = false;
        g_AppContext.m_nNetState = 1;
    }
}

void MainWindow::createNoticeView() {
    m_newsView = new QWebView;
    // The page comes from the portal: its scripts may not read local files.
    m_newsView->settings()->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, false);
    m_newsView->settings()->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, false);
    // Loaded after the settings above, so that they already hold for the first page.
    m_newsView->load(QUrl::fromLocalFile(util::tmpDir() + "/notice.html"));
    m_newsView->setZoomFactor(0.9);
    ui->verticalLayout_News->addWidget(m_newsView);
    // With links delegated the view does not follow them itself but emits linkClicked, which
    // slotOpenUrl passes on to openWebUrl.
    m_newsView->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);
    connect(m_newsView, &QWebView::linkClicked, this, &MainWindow::slotOpenUrl);
}

// ---- refresh and exit ----

void MainWindow::m_RefreshAction() {
    // The certificates are read again first, apart from the portal lists, so the tables are up to
    // date even if no request succeeds.
    parseCert();
    m_nCertIndex = 0;
    insertCertTable();

    {
        // Each list has its own mutex, released at the end of its block, so no two are held
        // together and none is held during the waits below.
        QMutexLocker lock(&mutexChannelList);
        g_AppContext.m_listChannel.clear();
    }
    {
        QMutexLocker lock(&mutexRecommendList);
        g_AppContext.m_listRecommendApp.clear();
    }
    {
        QMutexLocker lock(&mutexServiceList);
        g_AppContext.m_listService.clear();
    }
    // Started only after the lists are emptied. start() does nothing on a thread still running
    // from an earlier refresh; the wait then covers that run.
    m_channelListThread.start();
    m_serviceListThread.start();
    m_recommendAppListThread.start();

    // The lists as they are when the requests end, or after three seconds at most.
    QDeadlineTimer deadline(windowDelays().refreshListsMs);
    // The three waits share one deadline: if the first takes 2 of 3 seconds, the other two have 1
    // second left between them. A thread that runs over is not stopped. The window's thread is
    // blocked meanwhile.
    m_channelListThread.wait(deadline);
    m_serviceListThread.wait(deadline);
    m_recommendAppListThread.wait(deadline);

    // The pages are built from whatever the lists hold by now, which may be nothing for a request
    // that failed or is still running.
    buildBusinessPage();
    buildUserServicePage();
    buildRecommendGrid();
}

void MainWindow::on_pushButton_refresh_clicked() {
    ui->pushButton_refresh->setEnabled(false);
    m_RefreshAction();
    ui->pushButton_refresh->setEnabled(true);
}

void MainWindow::m_sHandleExitAction() {
    // exit() only asks the event loop to end, so the logout request can still be running then; the
    // window's destructor waits for its thread.
    if (g_AppContext.m_bOnline) m_logoutThread.start();
    QCoreApplication::exit(0);
}
