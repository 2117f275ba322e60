// Secrets out of text meant for people: the one routine every start line, configuration
// description, error and log line passes a store URL, an SMTP URL or a webhook URL
// through. It knows the forms libpq and libcurl accept:
//
//   postgresql://relay:PW@db/relay            -> postgresql://relay:(set)@db/relay
//   postgresql://u:PW@h1:5432,h2:5433/db      -> postgresql://u:(set)@h1:5432,h2:5433/db
//   postgresql://db/relay?password=PW&x=1     -> postgresql://db/relay?password=(set)&x=1
//   postgresql://db/r?pass%77ord=PW           -> postgresql://db/r?pass%77ord=(set)
//   host=db password='p w' dbname=r           -> host=db password=(set) dbname=r
//   smtp://user;AUTH=PLAIN:PW@mail            -> smtp://user;AUTH=PLAIN:(set)@mail
//   https://hooks.example/x?token=PW          -> https://hooks.example/x?token=(set)
//
// Text without a secret (a file path) comes back unchanged. It errs on the side of hiding:
// a query value whose name (percent-decoded) mentions a password, secret, token, key or
// signature is hidden.
#ifndef RELAYD_RECORD_REDACT_H
#define RELAYD_RECORD_REDACT_H

#include <string>

namespace relayd {

std::string Redacted(const std::string& sText);

// sMessage (a library's error about sUrl, which may quote part of it) with every secret
// value of sUrl, as written there, replaced by "(set)".
std::string WithoutSecretsOf(const std::string& sMessage, const std::string& sUrl);

}  // namespace relayd

#endif  // RELAYD_RECORD_REDACT_H
