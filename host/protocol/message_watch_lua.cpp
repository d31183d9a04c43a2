#include "host/protocol/message_watch_lua.h"

#include <atomic>
#include <cstdint>
#include <lua.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/lua_args_lua.h"
#include "host/protocol/provenance.h"
#include "host/report/protocol_texts.h"
#include "host/report/warnings.h"
#include "messaging/message_lua.h"

namespace drz {

namespace {

// Every record, with the places they name. Made at the first use and never destroyed: a train's
// thread may outlive the program's end.
struct Book {
  std::mutex mutex;
  // The rest is guarded by mutex.
  std::unordered_map<const uint8_t*, Provenance> blocks;  // by the address of the bytes
  // Buffers that a send emptied, with the place of that send; a buffer leaves as it is collected.
  std::unordered_map<const MessageBuffer*, uint32_t> emptied_at;
  std::vector<std::string> places{"?"};  // place 0 is none known
  std::unordered_map<std::string, uint32_t> place_ids;
  // The receive places whose messages a state used (read, wrote or sent on), by the state and
  // the side they came from (receipt_peer); a few per state.
  std::set<std::tuple<const void*, int64_t, uint32_t>> used_receipts;
};

Book& book() {
  static Book* made = new Book;
  return *made;
}

// Publishes nothing but itself, set before any hook runs: relaxed.
std::atomic<const ProtocolTool*> protocol_tool{nullptr};

const ProtocolTool& tool() { return *protocol_tool.load(std::memory_order_relaxed); }

// The number of a place; under the book's lock.
uint32_t place_id(Book& b, const std::string& place) {
  if (place.empty()) return 0;
  const auto found = b.place_ids.find(place);
  if (found != b.place_ids.end()) return found->second;
  const auto id = static_cast<uint32_t>(b.places.size());
  b.places.push_back(place);
  b.place_ids.emplace(place, id);
  return id;
}

// The side a received message came from: its train on the host, the host in a train.
int64_t receipt_peer(const Provenance& record) {
  return record.on_host ? record.from_train : INT64_MIN;
}

// A call of `state` on the message of `record`: the first on a received one notes its receive
// place as one whose messages the state uses. Under the book's lock.
void note_use(Book& b, Provenance* record, const void* state) {
  if (record->received && !record->used) {
    b.used_receipts.emplace(state, receipt_peer(*record), record->received_at);
  }
  record->used = true;
}

// Whether `state` used a message from the same side that it received at another place than
// `place`: the other receive of a loop that takes two where it means one. A loop that only
// discards what it receives uses none. Under the book's lock.
bool used_elsewhere(const Book& b, const void* state, int64_t peer, uint32_t place) {
  for (auto it = b.used_receipts.lower_bound(std::make_tuple(state, peer, uint32_t{0}));
       it != b.used_receipts.end() && std::get<0>(*it) == state && std::get<1>(*it) == peer; ++it) {
    if (std::get<2>(*it) != place) return true;
  }
  return false;
}

Provenance* record_of(Book& b, const uint8_t* data) {
  const auto found = b.blocks.find(data);
  return found != b.blocks.end() ? &found->second : nullptr;
}

// A record is kept for buffers that hold bytes of their own: not for an emptied one, nor one of
// size 0, whose address every such buffer shares.
bool has_bytes(const MessageBuffer* buffer) {
  return buffer != nullptr && buffer->data != nullptr && buffer->size != 0;
}

const char* kind_method(MarkKind kind) {
  return kind == MarkKind::kNumeral || kind == MarkKind::kData
             ? "WriteData"
             : write_method_name(static_cast<Scalar>(kind));
}

WriteSeen seen(const Book& b, const Mark& mark) {
  return WriteSeen{kind_method(mark.kind), mark.offset, mark.length, b.places[mark.place]};
}

double value_at(Scalar type, const MessageBuffer* buffer, uint32_t offset) {
  uint32_t position = offset;
  return read_scalar(type, buffer->data, buffer->size, position).value_or(0);
}

void on_created(lua_State* L, const MessageBuffer* buffer) {
  if (!has_bytes(buffer)) {
    std::lock_guard<std::mutex> guard(book().mutex);
    book().emptied_at.erase(buffer);
    return;
  }
  const std::string place = tool().place(L, false);
  Book& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  b.emptied_at.erase(buffer);                   // a buffer collected before at this address
  Provenance& record = b.blocks[buffer->data];  // a record of bytes freed unwatched goes
  record = Provenance();
  record.size = buffer->size;
  record.made_at = place_id(b, place);
}

// A write that was made: recorded with its place.
void on_written(lua_State* L, const MessageEvent& event, MarkKind kind) {
  const MessageBuffer* buffer = event.buffer;
  if (!has_bytes(buffer) || buffer->position == event.position) return;  // refused
  const std::string place = tool().place(L, false);
  Book& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  Provenance* record = record_of(b, buffer->data);
  if (record == nullptr) return;
  note_use(b, record, buffer->metatable);
  record_write(record, Mark{event.position, buffer->position - event.position, kind,
                            place_id(b, place), buffer->metatable});
}

void on_wrote_data(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  if (!has_bytes(buffer)) return;          // emptied: told as such
  const size_t length = lua_objlen(L, 2);  // the text, a string now
  const bool numeral = event.number || lua_isnumber(L, 2) != 0;
  on_written(L, event, numeral ? MarkKind::kNumeral : MarkKind::kData);
  const uint32_t written = buffer->position - event.position;
  if (written < length) {
    tool().warn(L, "WriteData cut", describe_cut_data(length, written, buffer->size));
  }
}

// A typed read, judged against the record; a refused one is told here, with its hint.
void on_read(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  if (buffer == nullptr || buffer->data == nullptr) return;  // emptied: told as such
  const bool made = buffer->position != event.position;
  const char* method = read_method_name(event.type);
  Book& b = book();
  ReadJudgement judgement;
  std::vector<WriteSeen> writes;
  std::string made_at;
  uint32_t unwritten = 0;
  MarkKind first_kind = MarkKind::kData;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    Provenance* record = buffer->size != 0 ? record_of(b, buffer->data) : nullptr;
    if (record != nullptr) {
      note_use(b, record, buffer->metatable);
      judgement = made ? judge_typed_read(*record, event.type, event.position, buffer->metatable,
                                          buffer->data)
                       : judge_refused_read(*record, event.position, buffer->metatable);
      uint32_t covered = 0;
      if (judgement.count > 0) first_kind = record->marks[judgement.first].kind;
      for (size_t i = judgement.first; i < judgement.first + judgement.count; ++i) {
        writes.push_back(seen(b, record->marks[i]));
        const Mark& mark = record->marks[i];
        const uint32_t from = mark.offset > event.position ? mark.offset : event.position;
        const uint32_t to = buffer->position > mark.offset + mark.length ? mark.offset + mark.length
                                                                         : buffer->position;
        if (to > from) covered += to - from;
      }
      unwritten = buffer->position - event.position - covered;
      made_at = b.places[record->made_at];
    }
  }
  const ReadFinding finding = judgement.finding;
  if (!made) {
    if (finding == ReadFinding::kOwnEnd) {
      tool().warn(L, std::string(method) + " own end", describe_own_end(method, event.position));
    } else {
      warn_of_refusal(L, TypedRefusal{event.type, false, false, event.position, buffer->size});
    }
    return;
  }
  if (finding == ReadFinding::kFits) return;
  const double got = value_at(event.type, buffer, event.position);
  const std::string other = writes.empty() ? std::string() : " " + writes.front().place;
  switch (finding) {
    case ReadFinding::kOwnEnd:
      tool().warn(L, std::string(method) + " own end", describe_own_end(method, event.position));
      return;
    case ReadFinding::kPastEnd:
      tool().warn(L, std::string(method) + " past end" + other,
                  describe_past_end(event.type, event.position,
                                    writes.empty() ? nullptr : &writes.front(), made_at, got));
      return;
    case ReadFinding::kOtherType:
    case ReadFinding::kOtherSign: {
      const WriteSeen& write = writes.front();
      const double written = value_at(static_cast<Scalar>(first_kind), buffer, event.position);
      const bool sign = finding == ReadFinding::kOtherSign;
      tool().warn(L, std::string(method) + (sign ? " sign" : " type") + other,
                  sign ? describe_other_sign(event.type, event.position, write, got, written)
                       : describe_other_type(event.type, event.position, write, got, written));
      return;
    }
    case ReadFinding::kOtherWidth:
      tool().warn(L, std::string(method) + " width" + other,
                  describe_other_width(event.type, event.position, writes, unwritten, got));
      return;
    case ReadFinding::kNumeral: {
      const WriteSeen& write = writes.front();
      const uint32_t shown = write.length < 16 ? write.length : 16;
      const std::string text(reinterpret_cast<const char*>(buffer->data) + write.offset, shown);
      tool().warn(L, std::string(method) + " numeral" + other,
                  describe_numeral(event.type, event.position, write, text, got));
      return;
    }
    case ReadFinding::kFits:
    case ReadFinding::kShortData:
      return;
  }
}

void on_read_data(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  if (!has_bytes(buffer)) return;
  const uint32_t got = buffer->position - event.position;
  const int32_t count = number_to_int32(lua_tonumber(L, 2));  // as check_int32 read it
  Book& b = book();
  ReadJudgement judgement;
  std::string made_at;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    Provenance* record = record_of(b, buffer->data);
    if (record == nullptr) return;
    note_use(b, record, buffer->metatable);
    judgement = judge_data_read(*record, event.position, got, count, buffer->metatable);
    made_at = b.places[record->made_at];
  }
  if (judgement.finding == ReadFinding::kOwnEnd) {
    tool().warn(L, "ReadData own end", describe_own_end("ReadData", event.position));
  } else if (judgement.finding == ReadFinding::kShortData) {
    tool().warn(L, "ReadData short", describe_short_data(count, got, buffer->size, made_at));
  }
}

void on_seek(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  if (buffer == nullptr || buffer->data == nullptr) return;
  const double offset = lua_tonumber(L, 2);
  if (offset < 0 && number_to_int32(offset) < 0) {
    tool().warn(L, "Seek negative", describe_negative_seek(offset, buffer->size));
  }
}

// The name the send was called by: SendMessage, or the feed's Send.
std::string send_name(lua_State* L) {
  lua_Debug ar{};
  if (lua_getstack(L, 0, &ar) != 0 && lua_getinfo(L, "n", &ar) != 0 && ar.name != nullptr) {
    return ar.name;
  }
  return "SendMessage";
}

void on_sending(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  Book& b = book();
  if (buffer->data == nullptr) {
    std::string earlier;
    {
      std::lock_guard<std::mutex> guard(b.mutex);
      const auto found = b.emptied_at.find(buffer);
      if (found != b.emptied_at.end()) earlier = b.places[found->second];
    }
    tool().warn(L, "send emptied " + earlier, describe_emptied_send(send_name(L), earlier));
    return;
  }
  const std::string place = tool().place(L, false);
  std::lock_guard<std::mutex> guard(b.mutex);
  b.emptied_at[buffer] = place_id(b, place);  // the record goes with the bytes, reset as received
}

void on_received(lua_State* L, const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  const std::string place = has_bytes(buffer) ? tool().place(L, true) : std::string();
  Book& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  b.emptied_at.erase(buffer);
  if (!has_bytes(buffer)) return;
  Provenance* record = record_of(b, buffer->data);
  if (record == nullptr) return;
  record->received = true;
  record->used = false;
  record->received_at = place_id(b, place);
  record->on_host = event.on_host;
  record->from_train = event.train;
}

void on_collected(const MessageEvent& event) {
  const MessageBuffer* buffer = event.buffer;
  Book& b = book();
  bool dropped = false;
  bool told = false;
  bool on_host = false;
  int32_t train = 0;
  std::string place;
  {
    std::lock_guard<std::mutex> guard(b.mutex);
    b.emptied_at.erase(buffer);
    if (!has_bytes(buffer)) return;
    const auto found = b.blocks.find(buffer->data);
    if (found == b.blocks.end()) return;
    const Provenance& record = found->second;
    dropped = record.received && !record.used;
    told =
        dropped && used_elsewhere(b, buffer->metatable, receipt_peer(record), record.received_at);
    on_host = record.on_host;
    train = record.from_train;
    place = b.places[record.received_at];
    b.blocks.erase(found);
  }
  if (!dropped) return;
  if (tool().dropped_unread != nullptr) tool().dropped_unread(on_host, train);
  if (told) tool().warn_at(place, "dropped unread", describe_dropped_unread());
}

}  // namespace

void set_protocol_tool(const ProtocolTool* tool) noexcept {
  protocol_tool.store(tool, std::memory_order_relaxed);
}

void watch_message_event(lua_State* L, const MessageEvent& event) try {
  if (protocol_tool.load(std::memory_order_relaxed) == nullptr) return;
  switch (event.call) {
    case MessageCall::kCreated:
      on_created(L, event.buffer);
      return;
    case MessageCall::kRead:
      on_read(L, event);
      return;
    case MessageCall::kWritten:
      on_written(L, event, mark_kind(event.type));
      return;
    case MessageCall::kReadData:
      on_read_data(L, event);
      return;
    case MessageCall::kWroteData:
      on_wrote_data(L, event);
      return;
    case MessageCall::kSeek:
      on_seek(L, event);
      return;
    case MessageCall::kSending:
      on_sending(L, event);
      return;
    case MessageCall::kUnsent:
      forget_message_bytes(event.data);
      return;
    case MessageCall::kReceived:
      on_received(L, event);
      return;
    case MessageCall::kCollected:
      on_collected(event);
      return;
  }
} catch (...) {  // no memory for a record or a text: that call goes unwatched
}

void forget_message_bytes(const uint8_t* data) noexcept try {
  Book& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  b.blocks.erase(data);
} catch (...) {  // the lock failed: the record stays until its address makes a new message
}

void watch_refusal(lua_State* L, const TypedRefusal& refusal) {
  if (!refusal.write && !refusal.emptied && refusal.method == nullptr) return;  // on_read tells it
  warn_of_refusal(L, refusal);
}

size_t watched_messages() noexcept try {
  Book& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  return b.blocks.size();
} catch (...) {
  return 0;
}

}  // namespace drz
