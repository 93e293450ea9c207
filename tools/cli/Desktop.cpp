#include "tools/cli/Desktop.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Scoped.h"
#include "serial/DeviceNotify.h"

#ifdef _WIN32
#include "framework/win32/Win32Toolkit.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32Platform.h"
#ifdef QV_CLI_WIN32_SERIAL
#include "platform/win32/Win32Serial.h"
#endif
#else
#include "framework/linux/UeventNotify.h"
#include "platform/linux/LinuxDevices.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PosixSerial.h"
#ifdef QV_CLI_QT
#include <QApplication>
#include <QtGlobal>

#include "framework/qt/QtToolkit.h"
#endif
#endif

std::unique_ptr<platform::IPlatform> MakeRealPlatform() {
#ifdef _WIN32
  return std::make_unique<platform::Win32Platform>();
#else
  return std::make_unique<platform::LinuxPlatform>();
#endif
}

void TuneRealClocks() {
#ifndef _WIN32
  platform::LinuxPlatform::TuneRealClocks();
#endif
}

void InstallStopSignals() {
#ifdef _WIN32
  platform::Win32Platform::InstallStopSignals();
#else
  platform::LinuxPlatform::InstallStopSignals();
#endif
}

void InstallRealSystem() {
#ifdef _WIN32
  static platform::Win32Devices devices;
#ifdef QV_CLI_WIN32_SERIAL
  static platform::Win32SerialSystem serial;
  static platform::ScopedSerial useSerial(serial);
#endif
#else
  static platform::PosixSerialSystem serial;
  static platform::LinuxDevices devices;
  static platform::ScopedSerial useSerial(serial);
  static TUeventNotifications deviceNotifications;
  static ScopedDeviceNotifications useDeviceNotifications(deviceNotifications);
#endif
  static platform::ScopedDevices useDevices(devices);
}

std::unique_ptr<IToolkit> MakeDesktopToolkit([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  return std::make_unique<TWin32Toolkit>();
#elif defined(QV_CLI_QT)
  // Without a display Qt gives up with an abort: say it in one line and end
  // as for a bad argument, before anything is opened.
  auto noDisplay = [](const char* why) {
    std::fprintf(stderr, "quorvaltine-cli: --gui needs a display: %s\n", why);
    std::fflush(stderr);
    std::_Exit(2);
  };
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((qpa == nullptr || *qpa == '\0') && (x == nullptr || *x == '\0') &&
      (wayland == nullptr || *wayland == '\0'))
    noDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
  static int qtArgc = 1;
  static char* qtArgv[] = {argv[0], nullptr};
  // A display that is named but cannot be reached ends in Qt's fatal
  // message; only while the application starts.
  QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type != QtFatalMsg) return;
        std::fprintf(stderr, "quorvaltine-cli: --gui needs a display: %s\n",
                     msg.section(QLatin1Char('\n'), 0, 0).toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(2);
      });
  static QApplication* app = new QApplication(qtArgc, qtArgv);
  (void)app;
  qInstallMessageHandler(previous);
  return std::make_unique<TQtToolkit>();
#else
  return nullptr;
#endif
}
