// Small helpers shared by the app's tests: files in a throw-away home, and
// recording stand-ins for the tools the app starts.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ferrowick::app::testing {

inline void writeText(const QString& path, const QByteArray& content, int mode = 0644) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(f.write(content), content.size());
  f.close();
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

inline QByteArray readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

inline int fileMode(const QString& path) {
  struct stat st;
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// Stand-ins under one directory. Each one appends its name and arguments to
// the shared log (one line per word, then "--"), prints NAME.out when that
// file exists and exits with the status in NAME.status (0 without it). A
// stand-in may also wait for NAME.release before answering, or run its
// arguments as a command after recording them (the administrator prompt).
class StandIns {
 public:
  StandIns() { EXPECT_TRUE(dir_.isValid()); }
  QString root() const { return dir_.path(); }
  QString log() const { return dir_.filePath("calls.log"); }

  enum Mode { kAnswer, kAnswerAfterRelease, kRecordAndRun };
  // Places a stand-in at `path` (absolute, under root()) named `name`.
  QString add(const QString& path, const QString& name, Mode mode = kAnswer) {
    QString d = dir_.path();
    QByteArray script = "#!/bin/sh\n{ echo '" + name.toUtf8() + "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> '" +
                        log().toUtf8() + "' || exit 97\n";
    if (mode == kAnswerAfterRelease) {
      script += "i=0; while [ ! -e '" + d.toUtf8() + "/" + name.toUtf8() +
                ".release' ]; do i=$((i+1)); [ $i -gt 600 ] && exit 98; sleep 0.05; done\n";
    }
    if (mode == kRecordAndRun) {
      script += "exec \"$@\"\n";
    } else {
      script += "[ -f '" + d.toUtf8() + "/" + name.toUtf8() + ".out' ] && cat '" + d.toUtf8() + "/" + name.toUtf8() +
                ".out'\n";
      script += "[ -f '" + d.toUtf8() + "/" + name.toUtf8() + ".status' ] && exit \"$(cat '" + d.toUtf8() + "/" +
                name.toUtf8() + ".status')\"\nexit 0\n";
    }
    writeText(path, script, 0755);
    return path;
  }
  void answer(const QString& name, const QByteArray& output, int status = 0) {
    writeText(dir_.filePath(name + ".out"), output);
    writeText(dir_.filePath(name + ".status"), QByteArray::number(status));
  }
  void release(const QString& name) { writeText(dir_.filePath(name + ".release"), ""); }

  // The calls so far: each is the stand-in's name followed by its arguments.
  QList<QStringList> calls() const {
    QList<QStringList> out;
    QStringList current;
    const QString text = QString::fromUtf8(readText(log()) == "<missing>" ? QByteArray() : readText(log()));
    for (const QString& line : text.split('\n')) {
      if (line == "--") {
        out.append(current);
        current.clear();
      } else if (!line.isEmpty() || !current.isEmpty()) {
        current.append(line);
      }
    }
    return out;
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace ferrowick::app::testing
