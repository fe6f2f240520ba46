// The reference of the start-up benchmark: a bare Qt program that shows an
// empty window and prints "shown" on stdout once the window is painted.
// It runs until it is ended by a signal.
#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>

namespace {

class EmptyWindow : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Paint && !m_shown) {
            m_shown = true;
            std::puts("shown");
            std::fflush(stdout);
        }
        return QWidget::event(e);
    }

private:
    bool m_shown = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    EmptyWindow window;
    window.resize(640, 480);
    window.show();
    return app.exec();
}
