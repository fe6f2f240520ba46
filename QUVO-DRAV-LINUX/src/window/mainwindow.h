// The program's main window: title strip with page buttons, the key page
// (certificate view and PIN tab), diagnosis, user and business services,
// latest notices and recommended applications, and the tray icon.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QMutex>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <string>

#include "ServiceApp.h"
#include "certRows.h"
#include "httpCallChannel.h"
#include "httpCallService.h"
#include "httpGetChannelList.h"
#include "httpGetServiceList.h"
#include "httpLogout.h"
#include "httpRecommendAppList.h"
#include "initThread.h"
#include "usbThread.h"

class QAction;
class QColor;
class QGridLayout;
class QMenu;
class QMouseEvent;
class QTableWidgetItem;
class QUrl;
class QWebView;

namespace Ui {
class MainWindow;
}

// Channel ids of the pages, reported to the portal when a page opens.
extern const std::string UKEY_MGR_CHANNEL_ID;      // "1000" key management
extern const std::string ENV_CHECK_CHANNEL_ID;     // "2000" diagnosis
extern const std::string BUSSINESS_CHANNEL_ID;     // "3000" business services
extern const std::string USER_SERVICE_CHANNEL_ID;  // "5000" user service

// Makes the certificate reads strictly one after another.
extern QMutex g_parseCertMutex;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Called by the PIN callback right after the prompt: writes the PIN of the
    // last OK (UTF-8, zero-ended) into the library's 260-byte buffer and
    // forgets it. A PIN longer than 259 bytes is refused: the empty PIN.
    void pinDialogCB(char* pin);

    // Reads the key's certificates into the lists: 0 both kinds, -1 no
    // signature certificate, -2 no encryption certificate.
    int parseCert();
    // Shows the pair at m_nCertIndex (clamped into range).
    void insertCertTable();
    // Shows the expiry warning when the signature certificate expires within
    // EnableDelayDays; always 0.
    int checkCertNotAfter();

    // The style of the image buttons of the key page and the diagnose page.
    static const char* const kImageButtonStyle;

    usbThread m_usbThread;
    // The portal client, started by the constructor.
    CInitThread m_initThread;

public slots:
    void slotPinGot(const QString& pin);
    void slotUpdateNetState(int State);
    void slotGetNoticeInf(QString title, QString content, QString url);
    void slotUpdateUSB(QString title, QString content);
    void slotTrayClick();
    void slotOpenUrl(const QUrl& url);
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void m_RefreshAction();
    void m_sHandleShowWindowAction();
    void m_sHandleExitAction();
    void slotOnClickBussinessServiceButton();
    void slotOnClickRecommendAppButton();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private slots:
    // Title strip and pages.
    void on_pushButton_close_clicked();
    void on_pushButton_minimum_clicked();
    void on_pushButton_refresh_clicked();
    void on_pushButton_UKey_clicked();
    void on_pushButton_Diagnose_clicked();
    void on_pushButton_UserService_clicked();
    void on_pushButton_BussinessService_clicked();
    void on_tabWidget_UKeyManager_tabBarClicked(int index);
    void on_pushButton_OneKeyCheck_clicked();
    // Certificate tab.
    void on_pushButton_CertPrev_clicked();
    void on_pushButton_CertNext_clicked();
    void on_tableWidget_SignCert_itemClicked(QTableWidgetItem* item);
    void on_tableWidget_EncryptCert_itemClicked(QTableWidgetItem* item);
    void on_tableWidget_SignCert_itemSelectionChanged();
    void on_tableWidget_EncryptCert_itemSelectionChanged();
    void on_pushButton_CertOutput_clicked();
    void on_pushButton_CertRenewel_clicked();
    // PIN tab.
    void on_pushButton_Verify_clicked();
    void on_pushButton_Confirm_clicked();
    void on_pushButton_Reset_clicked();

private:
    // Look (window, right-hand panel, tabs, diagnose page).
    void setWindowStyle();
    void createRightWidget();
    void createTabCertManager();
    void createTabPinModify();
    void createDiagnosePage();
    // Pages and panels.
    void createNoticeView();
    void createTray();
    void buildUserServicePage();
    void buildBusinessPage();
    void buildRecommendGrid();
    void fillGrid(QGridLayout* grid, const QList<CServiceApp>& records, int columns, const QString& style,
                  void (MainWindow::*clicked)());
    void openService(const QList<CServiceApp>& list, QMutex& mutex);
    void showPage(QWidget* page, const std::string& channelId);
    void balloon(const QString& title, const QString& text);
    // Forgets the refused default PIN of the keys no longer inserted.
    void forgetPulledKeys();
    // Certificate tab and PIN tab.
    void showCertText(const QString& text);
    void setTips(const QString& text, const QColor& color);
    bool findProvider(QByteArray& provider) const;
    // A PIN operation on the key: collection, provider and the retry count it reports; 0 on success.
    using PinCall =
        std::function<int(const loadMOTRU& api, void* collection, const char* provider, unsigned int* retry)>;
    // Runs call on the key of the certificates shown and shows its outcome:
    // done, locked (no tries left) or triesLeft followed by the count and "次".
    void askKey(const PinCall& call, const char* done, const char* locked, const char* triesLeft);

    CHttpLogout m_logoutThread;
    CHttpGetServiceList m_serviceListThread;
    CHttpGetChannelList m_channelListThread;
    CHttpRecommendAppList m_recommendAppListThread;
    CHttpCallChannel m_callChannelThread;
    CHttpCallService m_callServiceThread;
    Ui::MainWindow* ui = nullptr;
    QAction* m_exitAction = nullptr;
    QAction* m_showAction = nullptr;
    bool m_bPressed = false;
    bool m_bCertTabBuilt = false;
    bool m_bPinTabBuilt = false;
    bool m_bDiagnoseBuilt = false;
    bool m_bUserServiceBuilt = false;
    bool m_bBusinessBuilt = false;
    QPoint m_dragOffset{0, 0};
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_refreshAction = nullptr;
    QWebView* m_userServiceView = nullptr;
    QWebView* m_newsView = nullptr;
    QString m_strNoticeUrl;

    // Certificate view.
    CertRows m_signRows;
    CertRows m_encRows;
    QList<CertRows> m_signCertList;
    QList<CertRows> m_encCertList;
    int m_nCertIndex = 0;
    int m_nSelectedUsage = 0;
    QString m_strNotAfter;
    certview::CertificateSet m_certHandles;  // owns the handles in the rows above

    QString m_strPin;
};
