// The main window's pages against a fake portal: page switches and their
// reports, the service grids and clicks, net state, tray, notices, refresh,
// the one-key check and exit.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGridLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolButton>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include "WindowEnv.h"
#include "appContext.h"
#include "mainwindow.h"
#include "windowSupport.h"

using wintest::waitUntil;
using wintest::WindowEnv;

namespace {

// The pages depend on the portal alone, so these tests run without key and library.
WindowEnv::Options noKey() {
    WindowEnv::Options o;
    o.key = false;
    o.library = false;
    return o;
}

void click(MainWindow& window, const char* button) { window.findChild<QPushButton*>(button)->click(); }

// Reads the status bar and not the shared flag, so true means that the window itself has already
// handled the net state.
bool online(const MainWindow& window) { return window.statusBar()->currentMessage() == "  √已连接至服务器"; }

// Gives null for an empty cell and for a widget that is not a tool button, so a test can also
// assert that a cell is unused.
QToolButton* cell(const MainWindow& window, const char* grid, int row, int column) {
    QLayoutItem* item = window.findChild<QGridLayout*>(grid)->itemAtPosition(row, column);
    return item ? qobject_cast<QToolButton*>(item->widget()) : nullptr;
}

// Waits for the lists of the portal's start-up requests, then refreshes, so
// no start-up request can append after the refresh has cleared the lists.
void refreshWithLists(MainWindow& window, int services = 7, int apps = 4) {
    // Holds all three list locks while comparing, so the sizes belong to one moment. The defaults
    // of 7 services and 4 apps, and the 2 channels, are what the fake portal delivers; a test that
    // scripts another list passes its own counts. A failed assertion leaves just this helper, not
    // the calling test.
    ASSERT_TRUE(waitUntil([&] {
        QMutexLocker a(&mutexServiceList);
        QMutexLocker b(&mutexRecommendList);
        QMutexLocker c(&mutexChannelList);
        return g_AppContext.m_listService.size() == services && g_AppContext.m_listRecommendApp.size() == apps &&
               g_AppContext.m_listChannel.size() == 2;
    }));
    windowDelays().refreshListsMs = 30000;  // returns as soon as the lists are in
    // Called by name on the window's own thread, so the slot has finished on return and callers
    // can read the grids at once.
    QMetaObject::invokeMethod(&window, "m_RefreshAction");
}

// Returns a copy made under the lock, so the caller can compare it after the lock is gone.
std::string channelIdNow() {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return g_AppContext.m_strChannelId;
}

}  // namespace

// Presses the page buttons in turn and checks three effects: the page shown, the channel id
// stored, and the report that reaches the portal with that id. The last entry presses the button
// of the page already showing, which must be reported again.
TEST(WindowPages, PageButtonsShowTheirPageAndReportItsChannel) {
    WindowEnv env(noKey());
    MainWindow window;
    // Reports are sent only while online, so the probe has to succeed before the first press.
    ASSERT_TRUE(waitUntil([&] { return online(window); }));
    auto* stack = window.findChild<QStackedWidget*>("stackedWidget");
    const struct {
        const char* button;
        const char* page;
        const char* channel;
    } pages[] = {{"pushButton_Diagnose", "page_Diagnose", "2000"},
                 {"pushButton_UserService", "page_UserService", "5000"},
                 {"pushButton_BussinessService", "page_BussinessService", "3000"},
                 {"pushButton_UKey", "page_UKey", "1000"},
                 {"pushButton_UKey", "page_UKey", "1000"}};  // again: reported again
    for (const auto& p : pages) {
        SCOPED_TRACE(p.button);
        // Counting first limits the search to reports sent after this press. Without it the
        // repeated key page would be satisfied by its earlier report, which has the same body.
        const size_t before = env.requestsTo("/quvoPLV/callChannel").size();
        click(window, p.button);
        EXPECT_EQ(stack->currentWidget()->objectName(), p.page);
        // The channel id changes with the press itself, whether or not a report can start at that
        // moment.
        EXPECT_EQ(channelIdNow(), p.channel);
        // A report still running takes no new one: press until this page's report is sent (a late
        // report of the page before may arrive first).
        const std::string expected = std::string("channelID=") + p.channel + "&projectid=42";
        EXPECT_TRUE(waitUntil([&] {
            // Scans all reports since the press, not just the last, because the wanted one may
            // have another beside it. A poll that finds nothing presses the button again; the page
            // is already showing, so that merely asks for a new report.
            const auto sent = env.requestsTo("/quvoPLV/callChannel");
            for (size_t i = before; i < sent.size(); ++i)
                if (sent[i].body == expected) return true;
            click(window, p.button);
            return false;
        }));
    }
}

// Keeps the connection probe unanswered while the other portal paths still reply, then switches
// pages and exits. The window lives in an inner block, so its threads have ended before the
// requests are counted.
TEST(WindowPages, OfflineSendsNoReportsAndExitsWithoutLogout) {
    WindowEnv env(noKey());
    // Scripted before the window is made, because the window starts probing on its own.
    env.portal.setReply("/", peers::ScriptedReply{200, "", {}, 60000});  // the probe times out
    {
        MainWindow window;
        // The window starts with a "checking" text, so this one shows that the probe has ended and
        // was judged as offline.
        ASSERT_TRUE(waitUntil([&] { return window.statusBar()->currentMessage() == "  ×未连接到服务器"; }));
        click(window, "pushButton_Diagnose");
        click(window, "pushButton_BussinessService");
        // Page switches are still recorded offline; just the report is left out.
        EXPECT_EQ(channelIdNow(), "3000");
        QMetaObject::invokeMethod(&window, "m_sHandleExitAction");
    }  // the window waits for every portal thread it owns
    // With the window and its threads gone no late request can arrive, so an empty list is final.
    EXPECT_TRUE(env.requestsTo("/quvoPLV/callChannel").empty());
    EXPECT_TRUE(env.requestsTo("/quvoPLV/uniclientLogout").empty());
    // Proves that the portal was reachable all along, so the two empty lists above are the
    // window's decision and not a dead server.
    EXPECT_FALSE(env.requestsTo("/quvoPLV/getVersion").empty());
}

// Compares both grids with the portal's lists button by button. Entry i belongs in row i / columns
// and column i % columns, so service 6 in a grid of six columns sits at (1, 0).
TEST(WindowPages, ServiceGridsHoldTheListsInTheirCells) {
    WindowEnv env(noKey());
    MainWindow window;
    refreshWithLists(window);
    refreshWithLists(window);  // a second refresh replaces the buttons
    const struct {
        const char* grid;
        int count, columns;
        const char* name;
        const char* style;
    } grids[] = {{"gridLayout_BussinessService", 7, 6, "业务", "min-width:90px; min-height:90px;"},
                 {"gridLayout_App", 4, 3, "应用", "min-width:80px; min-height:80px;"}};
    for (const auto& g : grids) {
        SCOPED_TRACE(g.grid);
        // Checked after two refreshes: buttons left over from the first would make this 14 instead
        // of 7, or 8 instead of 4.
        EXPECT_EQ(window.findChild<QGridLayout*>(g.grid)->count(), g.count);
        for (int i = 0; i < g.count; ++i) {
            QToolButton* b = cell(window, g.grid, i / g.columns, i % g.columns);
            ASSERT_NE(b, nullptr) << i;
            EXPECT_EQ(b->text(), QString(g.name) + QString::number(i));
            EXPECT_EQ(b->property("index").toString(), QString::number(i));
            EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
            EXPECT_EQ(b->iconSize(), QSize(50, 50));
            EXPECT_EQ(b->styleSheet(), g.style);
            EXPECT_FALSE(b->icon().isNull()) << "picture downloaded";
        }
    }
    // Literal cells as a check on the arithmetic in the loop: the seventh service and the fourth
    // app each start the second row, and the cell after the last service stays empty.
    EXPECT_EQ(cell(window, "gridLayout_BussinessService", 1, 0)->text(), "业务6");
    EXPECT_EQ(cell(window, "gridLayout_App", 1, 0)->text(), "应用3");
    EXPECT_EQ(cell(window, "gridLayout_BussinessService", 1, 1), nullptr);
}

// Counts grid builds through picture downloads. Two records with picture paths of their own are
// put in the list before the window exists, so the number of requests for each path tells how
// often the grid was built from them.
TEST(WindowPages, StartUpBuildsTheRecommendedGridOnce) {
    WindowEnv env(noKey());
    // Records in the list before the window is made, with pictures of their own.
    std::vector<std::string> pictures;
    {
        // The lock ends with this block, before the window's threads need the list.
        QMutexLocker lock(&mutexRecommendList);
        for (int i = 0; i < 2; ++i) {
            CServiceApp record;
            record.m_strServiceName = "earlier" + std::to_string(i);
            record.m_strServicePicUrl = env.portalUrl("/pic/earlier" + std::to_string(i) + ".png");
            g_AppContext.m_listRecommendApp.append(record);
            // Keeps the path alone, since the portal's request log is searched by path while the
            // record holds the full URL.
            pictures.push_back("/pic/earlier" + std::to_string(i) + ".png");
        }
    }
    MainWindow window;
    // The start-up request appends its list and ends; whatever its end queued runs too.
    const unsigned long deadline = static_cast<unsigned long>(testwait::kDeadline.count());
    // The outer thread is waited for first: QThread::wait() also returns true at once for a thread
    // that has not been started, so in the other order the second wait could prove nothing.
    ASSERT_TRUE(window.m_initThread.wait(deadline));
    ASSERT_TRUE(window.m_initThread.m_recommendAppList.wait(deadline));
    {
        QMutexLocker lock(&mutexRecommendList);
        // 2 earlier records plus the portal's 4: the start-up request appends and does not
        // replace.
        ASSERT_EQ(g_AppContext.m_listRecommendApp.size(), 6);
    }
    // Waiting for a thread runs no events, so slot calls it queued for the window are still
    // pending. They are delivered here, before the count, so that a second build would show up in
    // it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Exactly one request each: none would mean the grid was never built from the list, two that
    // the end of the start-up request built it again.
    for (const std::string& p : pictures) EXPECT_EQ(env.requestsTo(p).size(), 1u) << p;
}

// Follows a click on a service and on a recommended app through its three results: the URL handed
// to the browser, the current service in the shared context, and the report to the portal.
TEST(WindowPages, ServiceClickOpensItsUrlAndReportsTheService) {
    WindowEnv env(noKey());
    wintest::UrlRecorder browser;
    MainWindow window;
    ASSERT_TRUE(waitUntil([&] { return online(window); }));
    refreshWithLists(window);

    const struct {
        const char* grid;
        int row, column;
        const char* code;
    } clicks[] = {{"gridLayout_BussinessService", 0, 0, "svc0"}, {"gridLayout_App", 0, 2, "app2"}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.code);
        // The retries of the case before clicked its button again and may have added more URLs.
        browser.urls.clear();
        const size_t before = env.requestsTo("/quvoPLV/callService").size();
        cell(window, c.grid, c.row, c.column)->click();
        // Splits the code into kind and number: "svc0" gives "svc" and "0", hence the URL path
        // /svc/0 and the name 业务0.
        const std::string kind = std::string(c.code).substr(0, 3), index = std::string(c.code).substr(3);
        // Checked right after the first click, before the retry loop can open the same URL again.
        EXPECT_EQ(browser.urls, QList<QUrl>{QUrl(QString::fromStdString(env.portalUrl("/" + kind + "/" + index)))});
        {
            // The lock lasts for this block only, so nothing that needs the mutex is held up
            // during the wait that follows.
            QMutexLocker lock(&g_AppContext.m_mutex);
            EXPECT_EQ(g_AppContext.m_curService.m_strServiceCode, c.code);
            EXPECT_EQ(g_AppContext.m_curService.m_strServiceName, (kind == "svc" ? "业务" : "应用") + index);
        }
        // A report still running takes no new one: click until this one is sent.
        ASSERT_TRUE(waitUntil([&] {
            // The count is looked at before clicking, so no further click is made once a new
            // report has arrived.
            if (env.requestsTo("/quvoPLV/callService").size() > before) return true;
            cell(window, c.grid, c.row, c.column)->click();
            return false;
        }));
        EXPECT_EQ(env.requestsTo("/quvoPLV/callService").back().body,
                  std::string("serviceCode=") + c.code + "&projectid=42");
    }
}

// Tries URLs that are not web addresses through the grid buttons, the slot and the tray, and
// expects the browser to stay untouched. A web URL from a notice then shows that the tray path
// does open something.
TEST(WindowPages, OnlyWebUrlsFromThePortalAreOpened) {
    WindowEnv env(noKey());
    const std::string list =
        "resultCode=0&serviceList=<SERVICELIST>"
        "<SERVICE><SERVICECODE>f</SERVICECODE><SERVICENAME>f</SERVICENAME><SERVICEURL>file:///etc/passwd</SERVICEURL>"
        "</SERVICE><SERVICE><SERVICECODE>j</SERVICECODE><SERVICENAME>j</SERVICENAME>"
        "<SERVICEURL>javascript:alert(1)</SERVICEURL></SERVICE></SERVICELIST>";
    // Replaces the portal's list before the window asks for it. The reply serves services and
    // recommended apps alike, so both counts passed to the refresh are 2.
    env.portal.setReply("/quvoPLV/getServiceList", peers::ScriptedReply{200, list, {}, 0});
    wintest::UrlRecorder browser;
    MainWindow window;
    refreshWithLists(window, 2, 2);
    cell(window, "gridLayout_BussinessService", 0, 0)->click();
    cell(window, "gridLayout_BussinessService", 0, 1)->click();
    window.slotOpenUrl(QUrl("file:///etc/passwd"));
    window.slotTrayClick();  // no urgent message yet: the empty URL
    EXPECT_TRUE(browser.urls.isEmpty());

    // The notice leaves its URL for the next tray click, so it has to come before slotTrayClick().
    window.slotGetNoticeInf("title", "content", "https://portal.example/notice/1");
    window.slotTrayClick();
    // The exact list also confirms that none of the earlier attempts reached the browser late.
    EXPECT_EQ(browser.urls, QList<QUrl>{QUrl("https://portal.example/notice/1")});
}

TEST(WindowPages, NoticeViewShowsTheSavedPageWithoutFileAccess) {
    WindowEnv env(noKey());
    // The saved page must exist before the window is made, because the view is expected to show it
    // without any further action.
    env.writeNotice();
    wintest::UrlRecorder browser;
    MainWindow window;
    // The view is found by type inside its named container, not by an object name of its own.
    QWebView* view = window.findChild<QWidget*>("verticalLayoutWidget_2")->findChild<QWebView*>();
    ASSERT_NE(view, nullptr);
    // Loading is asynchronous, so the text is polled; the script further down needs the finished
    // document to find its links.
    ASSERT_TRUE(waitUntil([&] { return view->page()->mainFrame()->toPlainText().contains("系统维护公告"); }));
    EXPECT_FALSE(view->settings()->testAttribute(QWebSettings::LocalContentCanAccessFileUrls));
    EXPECT_NEAR(view->zoomFactor(), 0.9, 1e-6);

    // Links go to the desktop's browser, web links only.
    view->page()->mainFrame()->evaluateJavaScript("document.links[2].click(); document.links[1].click();");
    ASSERT_TRUE(waitUntil([&] { return !browser.urls.isEmpty(); }));
    // Two links were clicked in one script, and exactly one URL may come out of it.
    EXPECT_EQ(browser.urls, QList<QUrl>{QUrl("http://127.0.0.1/n2")});
    EXPECT_TRUE(view->page()->mainFrame()->toPlainText().contains("系统维护公告"));  // the view stays
}

// Opens the user service page and checks that its view loads the URL from the portal's channel
// list.
TEST(WindowPages, UserServicePageLoadsTheUserServiceChannel) {
    WindowEnv env(noKey());
    MainWindow window;
    // The address comes from the channel list, so the button is pressed only after both channels
    // have arrived.
    ASSERT_TRUE(waitUntil([&] {
        QMutexLocker lock(&mutexChannelList);
        return g_AppContext.m_listChannel.size() == 2;
    }));
    click(window, "pushButton_UserService");
    QWebView* view = window.findChild<QWidget*>("verticalLayoutWidget")->findChild<QWebView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(waitUntil([&] { return view->page()->mainFrame()->toPlainText().contains("User service"); }));
    EXPECT_EQ(view->url(), QUrl(QString::fromStdString(env.portalUrl("/user.html"))));  // blanks trimmed
    // With this policy a clicked link is signalled to the program instead of being followed inside
    // the view.
    EXPECT_EQ(view->page()->linkDelegationPolicy(), QWebPage::DelegateAllLinks);
}

// Calls the slot directly with different states. 2 alone counts as online; 0 and the unknown 7 are
// shown as offline and stored as 1, so the shared state holds 1 or 2 after each call here. No
// event runs between call and checks, so a result queued by the window's own probe cannot
// interfere.
TEST(WindowPages, NetStateTexts) {
    WindowEnv env(noKey());
    MainWindow window;
    const struct {
        int state;
        const char* text;
        bool online;
        int netState;
    } cases[] = {{2, "  √已连接至服务器", true, 2},
                 {1, "  ×未连接到服务器", false, 1},
                 {2, "  √已连接至服务器", true, 2},
                 {0, "  ×未连接到服务器", false, 1},
                 {7, "  ×未连接到服务器", false, 1}};
    for (const auto& c : cases) {
        window.slotUpdateNetState(c.state);
        EXPECT_EQ(window.statusBar()->currentMessage(), c.text) << c.state;
        EXPECT_EQ(g_AppContext.m_bOnline.load(), c.online);
        EXPECT_EQ(g_AppContext.m_nNetState.load(), c.netState);
    }
}

// Closing and minimising both just hide the window. It comes back by a double click on the tray
// icon or the tray's show entry, while a single click leaves it hidden.
TEST(WindowPages, CloseAndMinimiseHideTheTrayShows) {
    WindowEnv env(noKey());
    MainWindow window;
    auto* tray = window.findChild<QSystemTrayIcon*>();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), "Kavodrin");
    QStringList entries;
    // Separators are written as "-", so one comparison covers the entries, their order and their
    // grouping.
    for (QAction* a : tray->contextMenu()->actions()) entries << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(entries, (QStringList{"显示", "-", "刷新", "-", "退出"}));

    window.show();
    click(window, "pushButton_close");
    EXPECT_FALSE(window.isVisible());
    window.on_activatedSysTrayIcon(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window.isVisible());
    window.on_activatedSysTrayIcon(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
    click(window, "pushButton_minimum");
    EXPECT_FALSE(window.isVisible());
    window.m_sHandleShowWindowAction();
    EXPECT_TRUE(window.isVisible());
}

TEST(WindowPages, DraggingMovesTheFramelessWindow) {
    WindowEnv env(noKey());
    MainWindow window;
    window.show();
    window.move(100, 100);
    // Read back instead of assumed, because the window system may not place the window exactly at
    // (100, 100).
    const QPoint origin = window.pos();
    // Builds the mouse events by hand and delivers them synchronously. The local position is
    // worked out anew for each event, since it changes as the window moves under a global point.
    auto send = [&window](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        QMouseEvent e(type, window.mapFromGlobal(global), global, Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &e);
    };
    // With the window at (100, 100) the grab point is (400, 140). Dragging to (450, 170) must put
    // the window at (150, 130), moved by the same (50, 30) as the mouse.
    const QPoint grab = origin + QPoint(300, 40);
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    send(QEvent::MouseMove, grab + QPoint(50, 30), Qt::LeftButton);
    EXPECT_EQ(window.pos(), origin + QPoint(50, 30));
    send(QEvent::MouseButtonRelease, grab + QPoint(50, 30), Qt::NoButton);
    send(QEvent::MouseMove, grab + QPoint(90, 90), Qt::NoButton);  // released: no longer dragged
    EXPECT_EQ(window.pos(), origin + QPoint(50, 30));
}

// Records each value of the progress bar during a check and verifies the path from 0 to 100, not
// just its end.
TEST(WindowPages, OneKeyCheckRunsToAHundredInSmallSteps) {
    WindowEnv env(noKey());
    // Shortens the pause between steps, as the check takes dozens of them.
    windowDelays().checkStepMaxMs = 2;
    MainWindow window;
    auto* bar = window.findChild<QProgressBar*>("progressBar_OneKeyCheck");
    auto* label = window.findChild<QLabel*>("label_OneKeyCheck");
    click(window, "pushButton_Diagnose");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(bar->isTextVisible());

    QList<int> values;
    // Connected after the page was opened, so resetting the bar to 0 is not among the recorded
    // values.
    QObject::connect(bar, &QProgressBar::valueChanged, [&values](int v) { values << v; });
    click(window, "pushButton_OneKeyCheck");
    // The click returns once the check has run through. Steps of at most 3 need at least 34 of
    // them to reach 100, since 33 x 3 is 99.
    ASSERT_GE(values.size(), 34);
    EXPECT_LE(values.first(), 3);
    EXPECT_EQ(values.last(), 100);
    for (int i = 1; i < values.size(); ++i) {
        // The bar must never fall back, and no jump may exceed 3.
        const int step = values[i] - values[i - 1];
        EXPECT_TRUE(step >= 1 && step <= 3) << values[i - 1] << " -> " << values[i];
    }
    EXPECT_EQ(label->text(), "系统检测完成！");

    click(window, "pushButton_Diagnose");  // opening the page again resets it
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(label->text().isEmpty());
}

// The counterpart of the offline exit: the window must be online first, or no logout would be
// sent.
TEST(WindowPages, ExitWhileOnlineLogsOut) {
    WindowEnv env(noKey());
    MainWindow window;
    ASSERT_TRUE(waitUntil([&] { return online(window); }));
    QMetaObject::invokeMethod(&window, "m_sHandleExitAction");
    // The logout request may reach the portal after the exit slot has returned, so its arrival is
    // polled.
    ASSERT_TRUE(waitUntil([&] { return !env.requestsTo("/quvoPLV/uniclientLogout").empty(); }));
    EXPECT_EQ(env.requestsTo("/quvoPLV/uniclientLogout").back().body, "projectid=42");
}
