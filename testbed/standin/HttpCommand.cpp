/*
 * Turns one request into one blocking HTTP exchange. The fields are checked and the URL is built
 * before the network manager is created; then a local event loop runs until the reply finishes,
 * the deadline passes or the reply grows past its limit. Two flags set by the callbacks record why
 * an exchange was cut short, and they are tested ahead of the HTTP status and Qt's own error. Each
 * failure returns early with its text in the outcome, and ok is set as the very last step.
 */
#include "testbed/standin/HttpCommand.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace vsp::testbed {

HttpCommandOutcome SendHttpCommand(const HttpCommandRequest& r) {
  HttpCommandOutcome out;
  const QString verb = QString::fromStdString(r.verb).toUpper();
  if (verb != "GET" && verb != "POST") {
    out.error = "Unsupported HTTP verb \"" + r.verb + "\": use GET or POST.";
    return out;
  }
  const QString hostText = QString::fromStdString(r.host).trimmed();
  QHostAddress address;
  if (hostText.isEmpty() || !address.setAddress(hostText) ||
      (address.protocol() != QAbstractSocket::IPv4Protocol &&
       address.protocol() != QAbstractSocket::IPv6Protocol)) {
    out.error = "Invalid server address \"" + r.host + "\".";
    return out;
  }
  if (r.port < 1 || r.port > 65535) {
    out.error = "Invalid HTTP port " + std::to_string(r.port) + ".";
    return out;
  }
  const std::string where = hostText.toStdString() + ":" + std::to_string(r.port);

  QString command = QString::fromStdString(r.command).trimmed();
  if (!command.startsWith('/')) command.prepend('/');
  // Splits at the first '?': "set.cgi?a=1" has become "/set.cgi?a=1" and yields the path
  // "/set.cgi" and the query "a=1". Any later '?' stays in the query.
  const qsizetype mark = command.indexOf('?');
  const QString path = mark < 0 ? command : command.left(mark);
  const QString query = mark < 0 ? QString() : command.mid(mark + 1);

  QUrl url;
  url.setScheme("http");
  url.setHost(address.toString());
  url.setPort(r.port);
  url.setPath(path, QUrl::TolerantMode);
  QByteArray body;
  if (verb == "GET") {
    if (mark >= 0) url.setQuery(query, QUrl::TolerantMode);
  } else {
    body = query.toUtf8();
  }
  if (!url.isValid()) {
    out.error = "Invalid command \"" + r.command + "\".";
    return out;
  }

  // A manager of its own per command: no credentials or connections are kept between commands,
  // so a changed user name or password always counts.
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  bool answered = false;
  QObject::connect(&manager, &QNetworkAccessManager::authenticationRequired,
                   [&](QNetworkReply*, QAuthenticator* auth) {
                     // One answer; a second challenge means the credentials were refused.
                     if (answered || r.user.empty()) return;
                     answered = true;
                     auth->setUser(QString::fromStdString(r.user));
                     auth->setPassword(QString::fromStdString(r.password));
                   });

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, "ombtestbed");
  QNetworkReply* reply = nullptr;
  if (verb == "GET") {
    reply = manager.get(request);
  } else {
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    reply = manager.post(request, body);
  }

  QByteArray received;
  bool timedOut = false;
  bool tooLarge = false;
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  // abort() makes the reply emit finished(), which is what ends the loop below; the same holds for
  // the size limit.
  QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
    timedOut = true;
    reply->abort();
  });
  // The body is drained as it arrives, so an oversized reply is cut off soon after passing
  // maxReply instead of being collected whole.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    received += reply->readAll();
    if (received.size() > r.maxReply) {
      tooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  deadline.start(r.timeoutMs);
  // A reply that has already finished will not emit finished() again, so entering the loop then
  // would leave nothing to quit it.
  if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  deadline.stop();
  // Takes what was still buffered when the reply ended. This can push the total over the limit,
  // hence the second size check.
  if (!tooLarge) received += reply->readAll();
  if (received.size() > r.maxReply) tooLarge = true;

  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  const QNetworkReply::NetworkError error = reply->error();
  const QString errorText = reply->errorString();
  // Status, reason and error have been copied out above, as the reply cannot be asked after this.
  delete reply;

  // Both kinds of abort also show up in Qt's error as a cancelled operation, so the flags go first
  // to give the real cause.
  if (timedOut) {
    out.error = "No reply from " + where + " within " +
                QString::number(r.timeoutMs / 1000.0, 'g', 3).toStdString() + " s.";
    return out;
  }
  if (tooLarge) {
    out.error = "The reply from " + where + " is larger than " + std::to_string(r.maxReply / 1024) +
                " KiB.";
    return out;
  }
  // Qt reports 4xx and 5xx replies as errors too; testing the status first gives the server's own
  // code and reason. A redirect such as 302 passes both tests and counts as ok.
  if (out.status >= 400) {
    out.error = "The server answered HTTP " + std::to_string(out.status) +
                (reason.isEmpty() ? "" : " " + reason.toStdString()) + ".";
    return out;
  }
  if (error != QNetworkReply::NoError || out.status == 0) {
    out.error = "The command could not be sent to " + where + ": " + errorText.toStdString();
    return out;
  }
  out.ok = true;
  out.body.assign(received.constData(), size_t(received.size()));
  return out;
}

}  // namespace vsp::testbed
