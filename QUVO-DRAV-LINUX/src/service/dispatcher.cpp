// The request dispatcher of the local service.
#include <QAbstractEventDispatcher>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMutexLocker>
#include <QTextCodec>
#include <QtDebug>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "chosenFile.h"
#include "functionTable.h"
#include "handleStore.h"
#include "klog.h"
#include "loadMOTRU.h"
#include "localService.h"
#include "requestValues.h"

using namespace service;
using namespace requestValues;

QMutex g_ServiceMutex;

namespace {

std::atomic<loadMOTRU*> g_table{nullptr};

loadMOTRU* motru() {
    loadMOTRU* table = g_table.load();
    return table ? table : loadMOTRU::getInstance();
}

const QString kFunctionId = QStringLiteral("QUVOFunctionID");

QJsonObject unreadableReply(const QByteArray& body) {
    return QJsonObject{{"result", 0},
                       {"inMsg", QString::fromUtf8(body.constData(), body.size())},
                       {"ErrorTip", "There is not exist QUVOFunctionID inMsg."}};
}

QJsonObject argumentError(const char* message) { return QJsonObject{{"RetVal", ""}, {"ErrMsg", message}}; }

QJsonObject retVal(const QJsonValue& value) {
    QJsonObject reply;
    reply.insert(QLatin1String("RetVal"), value);
    return reply;
}

// A request as the dispatcher reads it.
struct ParsedRequest {
    enum Kind { JsonError, NoFunctionId, Call } kind;
    QJsonObject object;
    int id = 0;
};

ParsedRequest parseRequest(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) return {ParsedRequest::JsonError, {}, 0};
    const QJsonObject object = doc.object();  // an array gives an empty object
    const auto id = object.constFind(kFunctionId);
    if (id == object.constEnd()) return {ParsedRequest::NoFunctionId, {}, 0};
    return {ParsedRequest::Call, object, toNumber(id.value())};
}

QByteArray convert(const ArgSpec& spec, const QJsonValue& value, int* number) {
    switch (spec.conv) {
    case Conv::Number: *number = toNumber(value); return QByteArray();
    case Conv::Decimal: *number = toDecimal(value); return QByteArray();
    case Conv::Latin1: return toText(value).toLatin1();
    case Conv::Local8Bit: return toText(value).toLocal8Bit();
    case Conv::ChosenFile: {
        const QString text = toText(value);
        if (!text.isEmpty()) return text.toLocal8Bit();
        const QString path = chooseFile();
        qWarning() << path;
        return path.isEmpty() ? QByteArray() : chosenFileAsBase64(path);
    }
    }
    return QByteArray();
}

// A text-out export: the size first, then a buffer of that size. False when
// no buffer could be had.
bool callForText(const FunctionRow& row, const loadMOTRU& m, void* h, const Args& a, QByteArray* text) {
    int size = 0;
    Out query;
    query.length = &size;
    row.call(m, h, a, query);
    if (size <= 0) return false;
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<size_t>(size) + 1, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* data = buffer.data();
    int length = size;
    Out out;
    out.buffer = &data;
    out.length = &length;
    row.call(m, h, a, out);
    *text = QByteArray(buffer.data(), static_cast<int>(::strnlen(buffer.data(), static_cast<size_t>(size))));
    return true;
}

QJsonObject newCollection(const QJsonObject& request, void* pinContext) {
    loadMOTRU* m = motru();
    if (!m) return retVal("");
    void* collection = nullptr;
    m->CertificateCollectionX_new(&collection);
    if (!collection) return retVal("");
    const QString guid = handleStore::addCollection(collection);
    m->CertificateCollectionX_set_PinDialogCallback(collection, pinCallback, pinContext);
    handleStore::recordExpiry(guid, expiryOf(request, std::time(nullptr)));
    return retVal(guid);
}

QJsonObject runFunction(const FunctionRow& row, const QJsonObject& request, void* pinContext) {
    if (row.kind == Kind::NewCollection) return newCollection(request, pinContext);

    const bool onCollection = row.target == Target::Collection;
    const QString guidKey = onCollection ? QStringLiteral("iccx_guid") : QStringLiteral("icx_guid");
    if (missing(request, guidKey)) return argumentError("Missing Parameter GUID");
    const QString guid = toText(request.value(guidKey));
    auto lookUp = [&] { return onCollection ? handleStore::collection(guid) : handleStore::certificate(guid); };

    void* h = nullptr;
    if (row.checks == Checks::GuidFirst && !(h = lookUp())) return argumentError("Invalid or Out-Of-Date GUID");
    for (int i = 0; i < row.argCount; ++i) {
        if (missing(request, row.args[i].key)) return argumentError("Missing Parameter");
    }
    if (row.checks == Checks::ArgumentsFirst && !(h = lookUp())) return argumentError("Invalid or Out-Of-Date GUID");

    Args args;
    for (int i = 0; i < row.argCount; ++i) {
        args.text[i] = convert(row.args[i], request.value(row.args[i].key), &args.number[i]);
    }
    loadMOTRU* m = motru();
    if (!m) return retVal("");
    auto record = [&](const QString& g) { handleStore::recordExpiry(g, expiryOf(request, std::time(nullptr))); };

    switch (row.kind) {
    case Kind::Status: {
        const int r = row.call(*m, h, args, Out());
        record(guid);
        return retVal(r);
    }
    case Kind::Number: {
        int n = 0;
        Out out;
        out.number = &n;
        row.call(*m, h, args, out);
        record(guid);
        return retVal(n);
    }
    case Kind::Flag: {
        bool b = false;
        Out out;
        out.flag = &b;
        row.call(*m, h, args, out);
        record(guid);
        return retVal(b);
    }
    case Kind::Text:
    case Kind::ErrorText: {
        QByteArray text;
        if (!callForText(row, *m, h, args, &text)) return retVal("");
        record(guid);
        if (row.kind == Kind::Text) return retVal(QString::fromUtf8(text));
        QTextCodec* gbk = QTextCodec::codecForName("GBK");
        return retVal(gbk ? gbk->toUnicode(text) : QString::fromLatin1(text));
    }
    case Kind::NewCertificate: {
        void* certificate = nullptr;
        Out out;
        out.object = &certificate;
        row.call(*m, h, args, out);
        if (!certificate) return retVal("");
        const QString newGuid = handleStore::addCertificate(certificate);
        record(guid);
        record(newGuid);
        return retVal(newGuid);
    }
    case Kind::NewCollection:
        break;
    }
    return QJsonObject();
}

QJsonObject replyFor(const ParsedRequest& request, const QByteArray& body, void* pinContext) {
    if (request.kind != ParsedRequest::Call) return unreadableReply(body);
    const FunctionRow* row = findFunction(request.id);
    return row ? runFunction(*row, request.object, pinContext) : QJsonObject();
}

// The handling thread's log lines are written together once per turn of its
// event loop, before it waits.
void gatherLogLinesOfThisThread() {
    static thread_local bool gathering = false;
    if (gathering) return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return;
    gathering = true;
    g_mklog.gatherOnThisThread();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] { g_mklog.flush(); });
}

}  // namespace

void setMotruTable(loadMOTRU* table) { g_table = table; }

QJsonObject dispatch(const QByteArray& body, void* pinContext) {
    return replyFor(parseRequest(body), body, pinContext);
}

void onHttpAccepted(QPointer<JQHttpServer::Session> session, void* pinContext) {
    if (!session) return;
    gatherLogLinesOfThisThread();
    const QByteArray body = session->requestBody();
    const ParsedRequest request = parseRequest(body);
    std::unique_lock<QMutex> lock(g_ServiceMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        g_mklog.flush();  // this thread waits for the other listener
        lock.lock();
    }
    switch (request.kind) {
    case ParsedRequest::JsonError:
        if (session) session->replyJsonObject(unreadableReply(body));
        g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback json error", "return");
        return;
    case ParsedRequest::NoFunctionId:
        if (session) session->replyJsonObject(unreadableReply(body));
        g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback no functionID", 0);
        return;
    case ParsedRequest::Call:
        break;
    }
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback start", request.id);
    const QJsonObject reply = replyFor(request, body, pinContext);
    if (session) session->replyJsonObject(reply);
    g_mklog.W(__FILE__, __LINE__, KLog::kInfo, "setHttpAcceptedCallback end", request.id);
}
