// The certificate renewal worker: renews the key's signature certificates with
// the certificate authority's renewal server and writes the new certificates
// and key pairs into the key.
#pragma once

#include <QString>
#include <QThread>

class renewalThread : public QThread {
    Q_OBJECT
public:
    renewalThread();
    // Waits for the run to end.
    ~renewalThread() override;

    // Pause after each notice and failure (3000 ms).
    static void setPauseMs(int ms);
    static int pauseMs();
    // A CA certificate file trusted besides the system store when the
    // renewal server's certificate is verified (none by default).
    static void setCaFile(const QString& path);
    static QString caFile();

signals:
    void signalsUptdatePrograss(QString text, int percent);
    void signalsCloseDlg();

protected:
    void run() override;
    void updatePrograss(QString text, int percent);
    void closeDlg();
};
