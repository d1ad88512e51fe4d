// A stand-in for the desktop's screen-saver service, for tests: it takes the service's name
// on the bus of DBUS_SESSION_BUS_ADDRESS and writes each call it answers to the file named
// by its argument, one line each, before it answers ("ready" once the name is taken).
//   screensaverdouble <log file>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QTextStream>

#include <cstdio>

class ScreenSaverDouble : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    explicit ScreenSaverDouble(const QString& log) : log_(log) {}
    void write(const QString& line) {
        QFile f(log_);
        if (!f.open(QIODevice::Append | QIODevice::Text)) return;
        QTextStream(&f) << line << "\n";
    }

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        const uint cookie = next_++;
        write(QString("Inhibit %1|%2 -> %3").arg(application, reason).arg(cookie));
        return cookie;
    }
    void UnInhibit(uint cookie) { write(QString("UnInhibit %1").arg(cookie)); }

private:
    QString log_;
    uint next_ = 41;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screensaverdouble <log file>\n");
        return 2;
    }
    ScreenSaverDouble saver(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.ScreenSaver")) {
        std::fprintf(stderr, "screensaverdouble: %s\n", bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    saver.write("ready");
    return app.exec();
}

#include "screensaverdouble.moc"
