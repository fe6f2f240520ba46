// Small helpers of the window: waits it makes on the GUI thread, opening
// URLs that come from the portal, and the compiled-in pictures.
#pragma once

#include <QString>

class QPushButton;
class QToolButton;
class QUrl;
class QWidget;

// Waits of the window on the GUI thread; tests shorten them.
struct WindowDelays {
    int refreshListsMs = 3000;  // longest wait for the portal lists after a refresh
    int usbSettleMs = 1000;     // pause after a USB event before the key is read
    int checkStepMaxMs = 200;   // each step of the one-key check sleeps below this
};
WindowDelays& windowDelays();

// True for http and https URLs, the only ones the window opens.
bool isWebUrl(const QUrl& url);
// Opens url in the desktop's browser when it is a web URL; false otherwise.
bool openWebUrl(const QUrl& url);

// Registers the pictures of the static window library (once).
void initWindowResources();

// Paints picture (a resource path) as the widget's background, scaled to its size.
void setScaledBackground(QWidget* widget, const QString& picture);

// Styles a button from a horizontal strip of frameCount frames.
void SetButtonStyle(QPushButton* button, const QString& imagePath, int frameCount);
void SetButtonStyle(QToolButton* button, const QString& imagePath, int frameCount);
QString buttonStyleSheet(const QString& widgetClass, const QString& imagePath, int frameWidth, bool menuIndicator);
