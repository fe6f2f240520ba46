/*
 * Opens the path first and checks the open descriptor, so the file that is checked is also the one
 * that is read.
 */
#include "chosenFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr qint64 kMaxChosenFile = 32 * 1024 * 1024;
}

QByteArray chosenFileAsBase64(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps a FIFO without a writer from holding up the open; S_ISREG then refuses it.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return QByteArray();
    struct stat st {};
    QByteArray content;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxChosenFile;
    if (ok) {
        content.reserve(static_cast<int>(st.st_size));
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // The file may grow after fstat, so the bound is checked again before each append.
            if (n < 0 || content.size() + n > kMaxChosenFile) {
                ok = false;
                break;
            }
            if (n == 0) break;
            content.append(chunk, static_cast<int>(n));
        }
    }
    ::close(fd);
    return ok ? content.toBase64() : QByteArray();
}
