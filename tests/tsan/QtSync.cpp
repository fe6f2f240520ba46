// The thread-checker build only. Qt 5 is not instrumented, so the checker cannot see the order
// that Qt's mutexes, wait conditions, thread ends and queued calls give. The definitions here
// stand in for Qt's own for the calls of the program and its tests (this library comes before
// Qt in the search order), call Qt's, and tell the checker the order they give.
#include <QCoreApplication>
#include <QMetaObject>
#include <QMutex>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdlib>
#include <memory>

// In the checker's runtime; its header does not declare them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

template <typename Fn>
Fn qtOwn(const char* symbol) {
    void* f = ::dlsym(RTLD_NEXT, symbol);
    if (!f) std::abort();
    return reinterpret_cast<Fn>(f);
}

const char* const kFinishWatched = "_quvo_tsan_finish_watched";

// A queued call wrapped so that its making happens before its call, and its call before its
// freeing and before a blocking caller goes on. The call object is the key between the two
// threads (its address comes with each call, unread); the blocking caller, which may outlive
// it, waits on a key of its own.
class OrderedCall : public QtPrivate::QSlotObjectBase {
public:
    OrderedCall(QtPrivate::QSlotObjectBase* inner, std::shared_ptr<char> done)
        : QSlotObjectBase(&impl), m_inner(inner), m_done(std::move(done)) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        __tsan_acquire(self);
        auto* call = static_cast<OrderedCall*>(self);
        switch (which) {
        case Destroy:
            call->m_inner->destroyIfLastRef();
            delete call;
            return;
        case Call: call->m_inner->call(receiver, args); break;
        case Compare: *ret = call->m_inner->compare(args); break;
        }
        __tsan_release(call->m_done.get());
        __tsan_release(self);
    }
    QtPrivate::QSlotObjectBase* m_inner;
    std::shared_ptr<char> m_done;
};

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
    static const auto own = qtOwn<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    own(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const auto own = qtOwn<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = own(this, timeout);
    if (locked) __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto own = qtOwn<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    own(this);
}

// Qt unlocks and locks the mutex inside.
bool QWaitCondition::wait(QMutex* lockedMutex, QDeadlineTimer deadline) {
    static const auto own =
        qtOwn<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* lockedMutex, unsigned long time) {
    static const auto own =
        qtOwn<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = own(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    __tsan_acquire(this);
    return woken;
}

void QWaitCondition::wakeOne() {
    static const auto own = qtOwn<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(this);
    own(this);
}

void QWaitCondition::wakeAll() {
    static const auto own = qtOwn<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(this);
    own(this);
}

// The end of a thread's run happens before a wait that sees it ended.
void QThread::start(Priority priority) {
    static const auto own = qtOwn<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    if (!property(kFinishWatched).toBool()) {
        setProperty(kFinishWatched, true);
        connect(
            this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
    }
    own(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline) {
    static const auto own = qtOwn<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = own(this, deadline);
    if (ended) __tsan_acquire(this);
    return ended;
}

bool QThread::wait(unsigned long time) {
    static const auto own = qtOwn<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = own(this, time);
    if (ended) __tsan_acquire(this);
    return ended;
}

namespace {

// Whether a call on object runs later on another thread, through Qt's event queue.
bool postedElsewhere(QObject* object, Qt::ConnectionType type) {
    if (type == Qt::QueuedConnection || type == Qt::BlockingQueuedConnection) return true;
    return type == Qt::AutoConnection && object && object->thread() != QThread::currentThread();
}

// Qt's posting of an event is ordered before its delivery by a lock inside libQt5Core; the
// memory it allocates on the way is left out of the check rather than reported.
class PostingUnseen {
public:
    explicit PostingUnseen(bool posting) : m_posting(posting) {
        if (m_posting) __tsan_ignore_thread_begin();
    }
    ~PostingUnseen() {
        if (m_posting) __tsan_ignore_thread_end();
    }

private:
    bool m_posting;
};

}  // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    static const auto own = qtOwn<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    auto done = std::make_shared<char>();
    auto* call = new OrderedCall(slot, done);
    __tsan_release(call);
    bool invoked;
    {
        PostingUnseen unseen(postedElsewhere(object, type));
        invoked = own(object, call, type, ret);
    }
    if (type == Qt::BlockingQueuedConnection) __tsan_acquire(done.get());
    return invoked;
}

bool QMetaObject::invokeMethod(QObject* obj, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                               QGenericArgument val0, QGenericArgument val1, QGenericArgument val2,
                               QGenericArgument val3, QGenericArgument val4, QGenericArgument val5,
                               QGenericArgument val6, QGenericArgument val7, QGenericArgument val8,
                               QGenericArgument val9) {
    using Own = bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                         QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                         QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto own = qtOwn<Own>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgument"
        "S7_S7_S7_S7_S7_S7_S7_S7_S7_");
    PostingUnseen unseen(postedElsewhere(obj, type));
    return own(obj, member, type, ret, val0, val1, val2, val3, val4, val5, val6, val7, val8, val9);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    static const auto own =
        qtOwn<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    PostingUnseen unseen(true);
    own(receiver, event, priority);
}
