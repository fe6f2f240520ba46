// A fake portal on the loopback, the program's configuration pointing at it, a
// private directory for the files the portal client writes, and fresh portal
// state in the application context.
#pragma once

#include <gtest/gtest.h>

#include <QMutexLocker>
#include <QString>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "FakePortal.h"
#include "WaitUntil.h"
#include "appContext.h"
#include "config.h"
#include "httpHeartBeat.h"
#include "util.h"

class PortalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quvo-portal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        util::setTmpDir(QString::fromStdString(privateDir()));
        ASSERT_TRUE(portal.start());
        configure("42");
        resetContext();
        g_HttpHeartBeatLoop = 1;
        CHttpHeartBeat::setPeriodMs(200);
        CHttpGetMsg::setReLoginDelayMs(10);
    }

    void TearDown() override {
        portal.stop();
        Config::Release();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The program's INI with this project id, and the portal at port (default: the fake's).
    void configure(const std::string& projectId, int port = -1) {
        portal.setProjectId(projectId);
        const std::string ini = m_dir + "/QUVO-DRAV.ini";
        std::ofstream(ini) << "[QUVO-DRAV]\nProjectID=" << projectId << "\n[SERVER]\nINTERFACEIP=127.0.0.1\n"
                           << "INTERFACEPORT=" << (port < 0 ? portal.port() : port) << "\n";
        Config::setConfigPath(QString::fromStdString(ini));
        Config::Release();
    }

    static void resetContext() {
        {
            QMutexLocker lock(&mutexLogin);
            g_AppContext.m_strCookie.clear();
        }
        g_AppContext.m_listMsgId.clear();
        g_AppContext.m_bOnline = false;
        g_AppContext.m_bServerReachable = false;
        QMutexLocker s(&mutexServiceList);
        g_AppContext.m_listService.clear();
        QMutexLocker c(&mutexChannelList);
        g_AppContext.m_listChannel.clear();
        QMutexLocker r(&mutexRecommendList);
        g_AppContext.m_listRecommendApp.clear();
    }

    static std::string cookie() {
        QMutexLocker lock(&mutexLogin);
        return g_AppContext.m_strCookie;
    }
    static void setCookie(const std::string& value) {
        QMutexLocker lock(&mutexLogin);
        g_AppContext.m_strCookie = value;
    }

    std::string privateDir() const { return m_dir + "/QUVO-DRAV"; }
    std::string privateFile(const std::string& name) const { return privateDir() + "/" + name; }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    peers::FakePortal portal;
    std::string m_dir;
};

// Values emitted by a signal on any thread, in order.
template <typename T>
class Recorder {
public:
    void add(const T& value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(value);
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    // Waits until at least n values arrived; false when they do not.
    bool waitFor(size_t n) const {
        return testwait::waitUntil([&] { return values().size() >= n; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<T> m_values;
};
