// The request dispatcher of the local service.
#include <QAbstractEventDispatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTextCodec>

#include <atomic>
#include <ctime>
#include <mutex>

#include "chosenFile.h"
#include "functionTable.h"
#include "guiCall.h"
#include "handleCost.h"
#include "handleStore.h"
#include "klog.h"
#include "libraryText.h"
#include "loadMOTRU.h"
#include "localService.h"
#include "pinGuard.h"
#include "replyJson.h"
#include "requestValues.h"
#include "serviceMemory.h"

using namespace service;
using namespace requestValues;
using handleStore::PinSource;

QMutex g_ServiceMutex;

namespace {

std::atomic<loadMOTRU*> g_table{nullptr};

loadMOTRU* motru() {
    loadMOTRU* table = g_table.load();
    return table ? table : loadMOTRU::getInstance();
}

const QLatin1String kFunctionId("QUVOFunctionID");
const QByteArray kJsonType("application/json;charset=UTF-8");

// Loading a collection: what it holds is reckoned afresh.
constexpr int kLoadFunction = 102;
// Provider lists: the library takes them entry by entry.
constexpr int kProviderListFunction = 151;
constexpr int kMaxProviderListEntries = 256;
// A list that only the library's more lenient reader takes (it allows
// comments) is let through while it is no longer than this.
constexpr int kMaxUncheckedProviderList = 16 * 1024;

// Replies larger than this do not keep their buffer for the next request.
constexpr int kKeptReplyCapacity = 256 * 1024;

// A request as the dispatcher reads it.
struct ParsedRequest {
    enum Kind { JsonError, NoFunctionId, Call } kind = JsonError;
    QJsonObject object;
    int id = 0;
    bool providerListRefused = false;  // its provider list is beyond the bound
};

// Whether a provider list is beyond its bound: more than 256 entries in
// "include" or "declude".
bool providerListRefused(const QJsonValue& value) {
    if (!value.isString()) return false;
    const QByteArray text = value.toString().toUtf8();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) return text.size() > kMaxUncheckedProviderList;
    const QJsonObject root = doc.object();
    for (const QLatin1String key : {QLatin1String("include"), QLatin1String("declude")}) {
        const QJsonValue list = root.value(key);
        if (list.isArray() && list.toArray().size() > kMaxProviderListEntries) return true;
    }
    return false;
}

ParsedRequest parseRequest(const QByteArray& body) {
    ParsedRequest request;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) return request;
    request.object = doc.object();  // an array gives an empty object
    const auto id = request.object.constFind(kFunctionId);
    if (id == request.object.constEnd()) {
        request.kind = ParsedRequest::NoFunctionId;
        return request;
    }
    request.kind = ParsedRequest::Call;
    request.id = toNumber(id.value());
    if (request.id == kProviderListFunction) {
        request.providerListRefused = providerListRefused(request.object.value(QLatin1String("parameterValue1")));
    }
    return request;
}

QByteArray convert(const ArgSpec& spec, const QJsonValue& value, const ParsedRequest& request, int* number) {
    switch (spec.conv) {
    case Conv::Number: *number = toNumber(value); return QByteArray();
    case Conv::Decimal: *number = toDecimal(value); return QByteArray();
    case Conv::Latin1: return toText(value).toLatin1();
    case Conv::Local8Bit: return toText(value).toLocal8Bit();
    case Conv::ProviderList: return request.providerListRefused ? QByteArray() : toText(value).toLatin1();
    case Conv::ChosenFile: {
        const QString text = toText(value);
        if (!text.isEmpty()) return text.toLocal8Bit();
        const QString path = chooseFile();
        return path.isEmpty() ? QByteArray() : chosenFileAsBase64(path);
    }
    }
    return QByteArray();
}

void release(loadMOTRU* m, handleStore::ReleasedList& released) {
    for (const handleStore::Released& r : released) {
        if (r.kind == handleStore::Kind::Collection) {
            m->CertificateCollectionX_free(r.handle);
        } else {
            m->CertificateX_free(r.handle);
        }
    }
    released.clear();
}

// One request's work: the reply, the library table, handles to free.
struct Work {
    QByteArray& reply;
    loadMOTRU* m;
    handleStore::ReleasedList released;
    qint64 now = std::time(nullptr);
};

void newCollection(Work& w, const QJsonObject& request, void* pinContext) {
    if (!w.m) return replyJson::retValUtf8(w.reply, "", 0);
    void* collection = nullptr;
    w.m->CertificateCollectionX_new(&collection);
    if (!collection) return replyJson::retValUtf8(w.reply, "", 0);
    const QString guid = handleStore::add(handleStore::Kind::Collection, collection, expiryOf(request, w.now),
                                          &w.released, handleCost::kCollection);
    w.m->CertificateCollectionX_set_PinDialogCallback(collection, pinCallback, pinContext);
    replyJson::retValText(w.reply, guid);
}

// Function 280: the page's PIN, or the empty PIN while page-set PINs are withheld.
int setPagePin(Work& w, const FunctionRow& row, const QString& guid, void* h, Args& args) {
    if (pinGuard::pagePinsWithheld()) args.text[0].clear();
    const int r = row.call(*w.m, h, args, Out());
    handleStore::setPinSource(guid, args.t(0)[0] != '\0' ? PinSource::Page : PinSource::None);
    return r;
}

// From now on no page-set PIN reaches the library: those that objects hold are emptied.
void withholdPagePins(Work& w) {
    pinGuard::setPagePinsWithheld(true);
    for (void* h : handleStore::takePagePins()) w.m->CertificateX_set_UserPIN(h, "");
}

// One call on a certificate object, whatever the function (pinGuard.h): learns
// from the object's error afterwards whether the key refused its page-set PIN,
// or took a PIN that the prompt gave during the call.
template <typename Call>
auto guardedCall(Work& w, const QString& guid, void* h, PinSource source, Call&& call) {
    pinGuard::takePromptGavePin();
    const auto result = call();
    const bool prompted = pinGuard::takePromptGavePin();
    if (source != PinSource::Page && !prompted) return result;
    int code = 0;
    w.m->CertificateX_get_LastError(h, &code);
    if (code == ERR_CERTIFICATEX_VERIFYPIN) {
        if (source == PinSource::Page) {
            handleStore::setPinSource(guid, PinSource::None);  // the library has forgotten it
            withholdPagePins(w);
        }
    } else if (prompted) {
        pinGuard::setPagePinsWithheld(false);
        handleStore::setPinSource(guid, PinSource::Prompt);
    }
    return result;
}

void runFunction(Work& w, const FunctionRow& row, ParsedRequest& parsed, void* pinContext) {
    if (row.kind == Kind::NewCollection) return newCollection(w, parsed.object, pinContext);

    const bool onCollection = row.target == Target::Collection;
    const QLatin1String guidKey(onCollection ? "iccx_guid" : "icx_guid");
    const QJsonValue guidValue = present(parsed.object, guidKey);
    if (guidValue.isNull()) return replyJson::argumentError(w.reply, "Missing Parameter GUID");
    const QString guid = toText(guidValue);
    PinSource pin = PinSource::None;
    auto lookUp = [&] {
        return handleStore::find(onCollection ? handleStore::Kind::Collection : handleStore::Kind::Certificate, guid,
                                 &pin);
    };

    void* h = nullptr;
    if (row.checks == Checks::GuidFirst && !(h = lookUp()))
        return replyJson::argumentError(w.reply, "Invalid or Out-Of-Date GUID");
    QJsonValue values[2];
    for (int i = 0; i < row.argCount; ++i) {
        values[i] = present(parsed.object, QLatin1String(row.args[i].key));
        if (values[i].isNull()) return replyJson::argumentError(w.reply, "Missing Parameter");
    }
    if (row.checks == Checks::ArgumentsFirst && !(h = lookUp()))
        return replyJson::argumentError(w.reply, "Invalid or Out-Of-Date GUID");

    Args args;
    for (int i = 0; i < row.argCount; ++i) {
        args.text[i] = convert(row.args[i], values[i], parsed, &args.number[i]);
    }
    const qint64 expiry = expiryOf(parsed.object, w.now);
    // The request's JSON is let go before the library works on its arguments.
    values[0] = values[1] = QJsonValue();
    parsed.object = QJsonObject();
    if (!w.m) return replyJson::retValUtf8(w.reply, "", 0);
    loadMOTRU& m = *w.m;
    auto record = [&](const QString& g) { handleStore::recordExpiry(g, expiry); };
    // Every call on a certificate object goes through the PIN guard.
    const auto library = [&](auto&& call) {
        return row.target == Target::Certificate ? guardedCall(w, guid, h, pin, call) : call();
    };

    switch (row.kind) {
    case Kind::Status: {
        const int r =
            row.setsPin ? setPagePin(w, row, guid, h, args) : library([&] { return row.call(m, h, args, Out()); });
        record(guid);
        if (row.id == kLoadFunction) handleStore::charge(guid, handleCost::collection(m, h), &w.released);
        return replyJson::retVal(w.reply, r);
    }
    case Kind::Number: {
        int n = 0;
        Out out;
        out.number = &n;
        library([&] { return row.call(m, h, args, out); });
        record(guid);
        return replyJson::retVal(w.reply, n);
    }
    case Kind::Flag: {
        bool b = false;
        Out out;
        out.flag = &b;
        library([&] { return row.call(m, h, args, out); });
        record(guid);
        return replyJson::retValFlag(w.reply, b);
    }
    case Kind::Text:
    case Kind::ErrorText: {
        const auto call = [&](char** buffer, int* length) {
            Out out;
            out.buffer = buffer;
            out.length = length;
            return row.call(m, h, args, out);
        };
        QByteArray text;
        if (!library([&] { return motruText::read(call, &text); })) return replyJson::retValUtf8(w.reply, "", 0);
        args = Args();  // let go before the reply is written
        record(guid);
        if (row.kind == Kind::Text) return replyJson::retValUtf8(w.reply, text.constData(), text.size());
        QTextCodec* gbk = QTextCodec::codecForName("GBK");
        return replyJson::retValText(w.reply, gbk ? gbk->toUnicode(text) : QString::fromLatin1(text));
    }
    case Kind::NewCertificate: {
        void* certificate = nullptr;
        Out out;
        out.object = &certificate;
        library([&] { return row.call(m, h, args, out); });
        if (!certificate) return replyJson::retValUtf8(w.reply, "", 0);
        record(guid);
        const QString newGuid = handleStore::add(handleStore::Kind::Certificate, certificate, expiry, &w.released,
                                                 handleCost::certificate(m, certificate));
        return replyJson::retValText(w.reply, newGuid);
    }
    case Kind::NewCollection: break;
    }
    replyJson::empty(w.reply);
}

// The reply to a request into reply; handles pushed out by the caps go to
// released, for the caller to free once the reply is on its way.
void replyFor(ParsedRequest& request, const QByteArray& body, void* pinContext, QByteArray& reply,
              handleStore::ReleasedList& released) {
    if (request.kind != ParsedRequest::Call) return replyJson::unreadable(reply, body);
    const FunctionRow* row = findFunction(request.id);
    if (!row) return replyJson::empty(reply);
    Work w{reply, motru(), {}};
    runFunction(w, *row, request, pinContext);
    released = std::move(w.released);
}

// The handling thread's log lines are written together once per turn of its
// event loop, before it waits for more; whatever the thread does meanwhile,
// the logger writes them in a bounded time (klog.h).
void gatherLogLinesOfThisThread() {
    static thread_local bool gathering = false;
    if (gathering) return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return;
    gathering = true;
    g_mklog.gatherOnThisThread();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { g_mklog.flush(); });
}

// Whether the work on a call would pass its part of the memory ceiling: a
// function with a text argument works on about the whole body, many times over.
bool tooLarge(const ParsedRequest& request, const QByteArray& body) {
    if (body.size() <= serviceMemory::kLargestTextRequest) return false;
    const FunctionRow* row = findFunction(request.id);
    if (!row) return false;
    for (int i = 0; i < row->argCount; ++i) {
        const Conv conv = row->args[i].conv;
        if (conv != Conv::Number && conv != Conv::Decimal) return true;
    }
    return false;
}

QByteArray& replyBuffer() {
    static thread_local QByteArray reply;
    if (reply.capacity() > kKeptReplyCapacity) reply = QByteArray();
    return reply;
}

}  // namespace

void setMotruTable(loadMOTRU* table) { g_table = table; }

QJsonObject dispatch(const QByteArray& body, void* pinContext) {
    QByteArray reply;
    handleStore::ReleasedList released;
    ParsedRequest request = parseRequest(body);
    replyFor(request, body, pinContext, reply, released);
    if (!released.empty()) release(motru(), released);
    return QJsonDocument::fromJson(reply).object();
}

void onHttpAccepted(QPointer<JQHttpServer::Session> session, void* pinContext) {
    if (!session) return;
    gatherLogLinesOfThisThread();
    const ClientScope client([&session] { return !session || session->peerGone(); });
    const QByteArray body = session->requestBody();
    // One request is worked on at a time, its JSON included (serviceMemory.h).
    const std::lock_guard<QMutex> lock(g_ServiceMutex);
    ParsedRequest request = parseRequest(body);
    QByteArray& reply = replyBuffer();
    handleStore::ReleasedList released;  // handles the caps pushed out
    switch (request.kind) {
    case ParsedRequest::JsonError:
        replyFor(request, body, pinContext, reply, released);
        if (session) session->replyBytes(reply, kJsonType);
        g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback json error", "return");
        return;
    case ParsedRequest::NoFunctionId:
        replyFor(request, body, pinContext, reply, released);
        if (session) session->replyBytes(reply, kJsonType);
        g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback no functionID", 0);
        return;
    case ParsedRequest::Call: break;
    }
    if (tooLarge(request, body)) {
        if (session) session->replyBytes(QByteArray("Payload Too Large"), "text/plain;charset=UTF-8", 413);
        g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback too large", request.id);
        return;
    }
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback start", request.id);
    replyFor(request, body, pinContext, reply, released);
    if (session) session->replyBytes(reply, kJsonType);
    // The page does not wait while the objects the caps pushed out are freed.
    if (!released.empty()) release(motru(), released);
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback end", request.id);
}
