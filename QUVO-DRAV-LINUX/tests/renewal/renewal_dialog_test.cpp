// The renewal dialog: its form, the worker's reports shown on the bar, closing
// when the worker is done, and no early close while it runs.
#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QTimer>

#include "RenewalBed.h"
#include "uKeyRenewalDialog.h"

using renewal_test::u;

namespace {

// Calls a function before each queued call is delivered to the watched object.
class BarWatch : public QObject {
public:
    explicit BarWatch(std::function<void()> seen) : m_seen(std::move(seen)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) m_seen();
        return false;
    }

private:
    std::function<void()> m_seen;
};

}  // namespace

TEST(RenewalDialog, ShowsTheWorkersReportsAndClosesWhenItIsDone) {
    // No library in this tree: the worker stops at its first step.
    motru_test::TestTree tree;
    renewal_test::configure(tree, 1, "");
    renewalThread::setPauseMs(300);

    uKeyRenewalDialog dlg(nullptr);
    EXPECT_EQ(dlg.objectName(), "uKeyRenewalDialog");
    EXPECT_EQ(dlg.windowTitle(), u("证书延期"));
    EXPECT_EQ(dlg.size(), QSize(500, 100));
    EXPECT_TRUE(dlg.windowFlags() & Qt::FramelessWindowHint);
    auto* bar = dlg.findChild<QProgressBar*>("progressBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(30, 30, 450, 40));

    // An attempt to close while the worker runs is ignored.
    bool visibleAfterReject = false;
    bool runningAtReject = false;
    QTimer::singleShot(50, &dlg, [&] {
        runningAtReject = dlg.worker().isRunning();
        dlg.reject();
        visibleAfterReject = dlg.isVisible();
    });
    // The bar as each queued call from the worker reaches the dialog (the worker is already
    // running, so a connection made here could miss its first report).
    std::vector<std::pair<QString, int>> shown;
    BarWatch watch([&] {
        const std::pair<QString, int> now(bar->format(), bar->value());
        if (shown.empty() || shown.back() != now) shown.push_back(now);
    });
    dlg.installEventFilter(&watch);
    dlg.exec();  // ends when the worker closes the dialog

    EXPECT_EQ(visibleAfterReject, runningAtReject);
    EXPECT_EQ(bar->format(), u("延期失败 读取证书集失败"));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(dlg.worker().wait(60000));
    // Each report was on the bar, text and percentage, when the next call ran.
    const std::vector<std::pair<QString, int>> expected = {{u("正在初始化..."), 0},
                                                           {u("延期操作将会花费几分钟时间 在此期间请不要拔出UKey"), 0},
                                                           {u("延期失败 读取证书集失败"), 0}};
    EXPECT_EQ(shown, expected);
}

TEST(RenewalDialog, DestroyedRightAfterConstructionWaitsForItsWorker) {
    motru_test::TestTree tree;
    renewal_test::configure(tree, 1, "");
    renewalThread::setPauseMs(100);
    auto* dlg = new uKeyRenewalDialog(nullptr);
    renewalThread* worker = &dlg->worker();
    EXPECT_TRUE(worker->isRunning() || worker->isFinished());
    delete dlg;  // must not destroy a running thread
    SUCCEED();
}
