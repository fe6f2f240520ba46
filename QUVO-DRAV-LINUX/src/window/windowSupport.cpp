#include "windowSupport.h"

#include <QDesktopServices>
#include <QPalette>
#include <QPixmap>
#include <QUrl>
#include <QWidget>

WindowDelays& windowDelays() {
    static WindowDelays delays;
    return delays;
}

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool openWebUrl(const QUrl& url) {
    if (!isWebUrl(url)) return false;
    return QDesktopServices::openUrl(url);
}

void initWindowResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(QUVO_DRAV);
        return true;
    }();
    (void)registered;
}

void setScaledBackground(QWidget* widget, const QString& picture) {
    widget->setAutoFillBackground(true);
    QPalette pal = widget->palette();
    pal.setBrush(QPalette::Window,
                 QBrush(QPixmap(picture).scaled(widget->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    widget->setPalette(pal);
}
