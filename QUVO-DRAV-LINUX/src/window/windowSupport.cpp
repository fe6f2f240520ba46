/*
 * Provides the window code with shared delays, a filter for the URLs it opens, and picture
 * backgrounds for widgets and buttons. Both SetButtonStyle overloads go through setSprite, which
 * measures one frame of a picture strip, fixes the button to it and has buttonStyleSheet write the
 * rules for the button's states. Pictures named by resource path need their resources registered
 * before they are loaded.
 */
#include "windowSupport.h"

#include <QDesktopServices>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QWidget>

// One object for the whole program, made at the first call. The reference lets a caller change the
// values for all later readers.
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
    // The initializer of a local static runs once, so repeated calls are harmless. Resources in a
    // static library need this explicit call, as the linker may otherwise drop them.
    static const bool registered = [] {
        Q_INIT_RESOURCE(QUVO_DRAV);
        return true;
    }();
    (void)registered;
}

void setScaledBackground(QWidget* widget, const QString& picture) {
    // Without auto-fill a child widget does not paint its palette's window brush, and the picture
    // would stay invisible.
    widget->setAutoFillBackground(true);
    QPalette pal = widget->palette();
    pal.setBrush(QPalette::Window,
                 QBrush(QPixmap(picture).scaled(widget->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    widget->setPalette(pal);
}

// w is the width of one frame. With w = 30 the left offsets are 0 for normal, 30 for hover, 60 for
// pressed and checked, and 90 for disabled.
QString buttonStyleSheet(const QString& cls, const QString& imagePath, int w, bool menuIndicator) {
    // One pass over all placeholders, so a "%" in the path is never substituted.
    QString sheet = QString(
                        "%6{border-width: 41px; border-image: url(%1)  0 0 0 %2 repeat  repeat;border-width: 0px; "
                        "border-radius: 0px;}"
                        "%6::hover{border-image: url(%1) 0 0 0 %3  repeat  repeat;}"
                        "%6::pressed{border-image: url(%1) 0  0 0 %4 repeat  repeat;}"
                        "%6::checked{border-image: url(%1) 0  0 0 %4 repeat  repeat;}"
                        "%6::disabled{border-image: url(%1) 0  0 0 %5 repeat  repeat;}")
                        .arg(imagePath, QString::number(0), QString::number(w), QString::number(2 * w),
                             QString::number(3 * w), cls);
    if (menuIndicator) sheet += cls + "::menu-indicator{image:none;}";
    return sheet;
}

namespace {

// Fixes button at one frame of the strip and styles it as a sprite of its class.
void setSprite(QWidget* button, const QString& cls, const QString& imagePath, int frameCount, bool menuIndicator) {
    // A frame count of zero must stop here, before the division. A strip 90 pixels wide with 3
    // frames gives w = 30.
    if (!button || frameCount <= 0) return;
    const QImage image(imagePath);
    const int w = image.width() / frameCount;
    button->setFixedSize(w, image.height());
    button->setStyleSheet(buttonStyleSheet(cls, imagePath, w, menuIndicator));
}

}  // namespace

void SetButtonStyle(QPushButton* button, const QString& imagePath, int frameCount) {
    // A push button can carry a menu, whose arrow would be drawn over the picture; the last
    // argument hides it.
    setSprite(button, "QPushButton", imagePath, frameCount, true);
}

void SetButtonStyle(QToolButton* button, const QString& imagePath, int frameCount) {
    setSprite(button, "QToolButton", imagePath, frameCount, false);
}
