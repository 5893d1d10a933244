#pragma once
// When a reply to one of the configurator's read requests is complete, by the kind of reply.
//
//   text     GS I n: a header byte, the text, 00. Complete when the last byte in is 00.
//   status   DLE EOT n: one status byte. Complete once any byte is in (only the first counts).
//   record   GS ( E, function 6: the 256 bytes of a record. Complete once 256 bytes are in
//            (bytes beyond them are dropped with the reply).
// Until a reply is complete its bytes stay in the reply buffer and the next chunk is appended.

#include <QtGlobal>

#include "printer/Records.h"

enum class ReplyRule { text, status, record };

constexpr bool replyComplete(ReplyRule rule, const quint8* reply, quint32 length) {
    switch (rule) {
    case ReplyRule::text:
        return length > 0 && reply[length - 1] == 0;
    case ReplyRule::status:
        return length >= 1;
    case ReplyRule::record:
        return length >= kRecordReplySize;
    }
    return false;
}
