/*
 * The payload holder protocol (events/payload_holders.h and .cpp) as a model for the spin model
 * checker, which tries every interleaving of its processes.
 *
 * The dispatch loop delivers payloads to plugins (BeginDelivery, then BeginCall and EndCall around
 * each plugin's Write, then EndDelivery) while buffers are given back (Release): from inside
 * Write, from a thread of the plugin's own that Write handed the buffer to (at once, during the
 * call, or later, during other deliveries; once or twice), and from a stray thread with any
 * pointer and any holder id (configuration STRAY). To keep the search within bounds, Write gives a
 * buffer back itself once in a run beside the plugins' own threads, and at any call beside a stray
 * thread. While the loop runs a release only queues the buffer, the holder and its stamp (the call
 * word) under releaseMutex; between the deliveries the loop may take the queue and apply it, and
 * when it ends it leaves that mode under releaseMutex and applies what is left, after which
 * releases decide at once. malloc hands the same addresses out again and the call word wraps, so
 * late releases meet new deliveries of the same address, and stamps are widened across the wrap
 * against the loop's own count (the code applies every release within far fewer than 2^32 calls
 * of its stamp, the model within fewer than MOD).
 *
 * Memory is x86-TSO, as on the product's processors: the dispatch thread's stores outside the
 * locks (the call word, and Write's hand-over to the plugin's thread) enter a FIFO store buffer,
 * which drains one store at a time at any moment, and completely before the thread takes a lock
 * (a locked instruction). Other threads touch the protocol's words only while they hold a lock;
 * the dispatch thread's stores under a lock are seen only after its unlock (a locked instruction
 * too), so the model writes those directly. Each hold of a lock (releaseMutex, or the holders'
 * mutex, or both) is one step of the model: what it touches is guarded by it, but for the call
 * word that a release reads once, so running it whole loses no interleaving.
 *
 * Checked in every interleaving:
 *   - a buffer is freed only while it is allocated: never twice;
 *   - a buffer is freed only when neither the core nor any plugin holds it;
 *   - once everything has run, no release is left queued, every buffer still allocated has a
 *     holder, and the core records a hold exactly where a plugin holds a buffer: none is lost,
 *     and none would be freed by a later release of another buffer at the same address.
 * A plugin holds a buffer from the start of its call until it gives that pointer back or, having
 * answered retain 0, until its call returns. A release made after the call that handed the buffer
 * over began ends that hold, and the core must agree. A release with no order to the call (a
 * stray one, or a late one of a buffer freed since and handed out again at the same address)
 * ends the hold exactly when the releasing thread saw the call begin: when it read that call's
 * word or a later one. The model keeps the full call number of the word as seen beside it for
 * this check; the protocol has only the wrapping word.
 *
 * The CTest tests "PayloadHoldersModel.*" run spin -a and pan over the whole state space
 * (tests/model/CMakeLists.txt); a counterexample is left as a trail file for `spin -t -p`.
 */

#define NADDR  2  /* addresses malloc hands out: 1..NADDR; 0 is the null pointer */
#define NPLUG  2  /* plugins 1..NPLUG, called in this order for every delivery */
#define NDELIV 2  /* deliveries */
#define CORE   3  /* the core's holder id (CORE_SOURCE_ID) */
#define NHOLD  4  /* holder ids 0..3 */
#define MOD    6  /* the call word runs modulo MOD, as the code's runs modulo 2^32 */
#define START  4  /* the number of the last call before the run: the word wraps during it */
#define NQUEUE 8  /* releases queued at most: two per plugin thread, one per call */

/* The words the dispatch thread writes outside the locks, as other threads see them. */
#define W_CALL    0 /* callWord: the low bits of the number of the call in progress or last made */
#define W_HANDOFF 1 /* + plugin - 1: Write has handed a buffer to the plugin's own thread */
byte memory[1 + NPLUG];
chan storeBuffer = [5] of { byte, byte, byte }; /* (word, value, full call number), oldest first */

bool dispatching;                      /* guarded by releaseMutex */
chan queued = [NQUEUE] of { byte, byte, byte }; /* guarded by releaseMutex: (address, holder, stamp) */
byte mapHolds[(NADDR + 1) * NHOLD];    /* guarded by the mutex: the number of the call that made the
                                        * holder's hold on the address; 0: none */
#define MAP(a, h) mapHolds[(a) * NHOLD + (h)]
#define MAP_ANY(a) (MAP(a, 0) + MAP(a, 1) + MAP(a, 2) + MAP(a, 3) > 0)
/* The dispatch loop's own: the buffers it is to free. */
chan toFree = [NQUEUE] of { byte };

/* What the checks compare against; no part of the protocol. */
byte seenCall = START;            /* the full number of the call whose word memory[W_CALL] holds */
bool allocated[NADDR + 1];
byte instance[NADDR + 1];         /* the delivery whose buffer the address holds */
bool coreHolds[NADDR + 1];
bool plugHolds[(NADDR + 1) * NHOLD];
byte plugCall[(NADDR + 1) * NHOLD]; /* the number of the call that handed the buffer over */
#define HOLDS(a, h) plugHolds[(a) * NHOLD + (h)]
#define HOLD_CALL(a, h) plugCall[(a) * NHOLD + (h)]
byte handed[NPLUG + 1];           /* the address Write handed to the plugin's thread */
byte handedWith[NPLUG + 1];       /* the delivery it came with */
bool releasedInside;              /* Write has given a buffer back itself */
bool dispatchDone;
byte othersDone;

inline Free(a)
{
    assert(a != 0 && allocated[a]);
    assert(!coreHolds[a] && !HOLDS(a, 1) && !HOLDS(a, 2));
    allocated[a] = false;
    instance[a] = 0
}

/* PayloadHolders::Release(a, h). `dispatch`: by the dispatch thread itself (from inside Write),
 * which drains its store buffer to take the lock. `ordered`: made after the call that handed this
 * buffer over began. The caller declares the local `frees`. */
inline Release(a, h, dispatch, ordered)
{
    atomic {
        (!dispatch || empty(storeBuffer)) ->
        /* The plugin lets go of its hold, when the release comes after the call that made it. */
        if
        :: h >= 1 && h <= NPLUG && HOLDS(a, h) && (ordered || HOLD_CALL(a, h) <= seenCall) ->
            HOLDS(a, h) = false; HOLD_CALL(a, h) = 0
        :: else -> skip
        fi;
        if
        :: dispatching ->
            /* queued with the call word as this thread sees it */
            queued ! a, h, memory[W_CALL]
        :: else ->
            /* direct, under the mutex too: every hold of the holder on the buffer ends now */
            frees = (MAP(a, h) != 0);
            MAP(a, h) = 0;
            frees = frees && !MAP_ANY(a)
        fi
    };
    if
    :: frees -> atomic { Free(a); frees = false }
    :: else -> skip
    fi
}

/* The dispatch loop takes the queue under releaseMutex (with `end`, leaving the queuing mode, and
 * keeping the lock until the queue is applied), applies it under the mutex, and then frees the
 * buffers whose last hold it ended, outside both locks. Taking and applying are one step: a
 * release queued between them is as one queued after them, and nothing else changes the map. */
inline Apply(end)
{
    atomic {
        empty(storeBuffer) ->
        do
        :: queued ? a, h, s ->
            /* the stamp's full number: the last call up to now whose word it is */
            last = count - (count % MOD + MOD - s) % MOD;
            if
            :: MAP(a, h) != 0 && MAP(a, h) <= last ->
                MAP(a, h) = 0;
                if
                :: !MAP_ANY(a) -> toFree ! a
                :: else -> skip
                fi
            :: else -> skip
            fi
        :: empty(queued) -> break
        od;
        if
        :: end -> dispatching = false
        :: else -> skip
        fi;
        a = 0; h = 0; s = 0; last = 0
    };
    do
    :: atomic { toFree ? a -> Free(a); a = 0 }
    :: empty(toFree) -> break
    od
}

proctype Dispatch()
{
    byte delivery, plugin, data, count = START;
    bool kept, retain, others, frees;
    byte a, h, s, last;

    /* BeginDispatch */
    atomic { empty(storeBuffer) -> dispatching = true };
    delivery = 1;
    do
    :: delivery > NDELIV -> break
    :: else ->
        /* malloc for the event's payload, or an event without one */
        atomic {
            if
            :: !allocated[1] -> data = 1
            :: !allocated[2] -> data = 2
            :: true -> data = 0
            fi;
            if
            :: data != 0 ->
                allocated[data] = true; coreHolds[data] = true; instance[data] = delivery
            :: else -> skip
            fi
        };
        /* BeginDelivery */
        kept = false;
        plugin = 1;
        do
        :: plugin > NPLUG -> break
        :: else ->
            /* BeginCall: the next call number; then Write is called */
            atomic {
                count++;
                storeBuffer ! W_CALL, count % MOD, count;
                if
                :: data != 0 -> HOLDS(data, plugin) = true; HOLD_CALL(data, plugin) = count
                :: else -> skip
                fi
            };
            /* Write may give the buffer back itself (beside the plugins' own threads, once in
             * the run), hand it to its own thread (once in the run), and answer retain 1 or 0
             * either way */
            if
#ifdef STRAY
            :: data != 0 -> Release(data, plugin, true, true)
#else
            :: data != 0 && !releasedInside -> releasedInside = true; Release(data, plugin, true, true)
#endif
            :: skip
            fi;
            if
            :: data != 0 && handed[plugin] == 0 ->
                atomic {
                    handed[plugin] = data;
                    handedWith[plugin] = delivery;
                    storeBuffer ! W_HANDOFF + plugin - 1, 1, 0
                }
            :: skip
            fi;
            if
            :: retain = true
            :: atomic {
                   retain = false;
                   if
                   :: data != 0 -> HOLDS(data, plugin) = false; HOLD_CALL(data, plugin) = 0
                   :: else -> skip
                   fi
               }
            fi;
            /* EndCall: a kept buffer's hold enters the map under the mutex */
            if
            :: retain && data != 0 ->
                atomic {
                    empty(storeBuffer) ->
                    assert(MAP(data, plugin) == 0);
                    MAP(data, plugin) = count;
                    kept = true
                }
            :: else -> skip
            fi;
            atomic { retain = false; plugin++ }
        od;
        /* EndDelivery */
        if
        :: data == 0 -> skip
        :: data != 0 && !kept ->
            atomic { coreHolds[data] = false; Free(data) }
        :: data != 0 && kept ->
            atomic {
                empty(storeBuffer) ->
                MAP(data, CORE) = 0;
                others = MAP_ANY(data);
                coreHolds[data] = false;
                if
                :: !others -> Free(data)
                :: else -> skip
                fi;
                others = false
            }
        fi;
        atomic { data = 0; kept = false; delivery++ };
        /* between deliveries: the queue may be applied now, or left for later (after the last
         * one, EndDispatch applies it) */
        if
        :: delivery <= NDELIV -> Apply(false)
        :: skip
        fi
    od;
    /* EndDispatch */
    Apply(true);
    dispatchDone = true
}

/* The store buffer drains in order, one store at a time, whenever it likes. */
active proctype Drain()
{
    byte word, value, call;
end:
    do
    :: d_step {
           storeBuffer ? word, value, call ->
           memory[word] = value;
           if
           :: word == W_CALL -> seenCall = call
           :: else -> skip
           fi;
           word = 0; value = 0; call = 0
       }
    od
}

/* A thread of plugin `p`'s own: gives back the buffer that Write handed to it, once or twice,
 * at any moment after the hand-off. The first release is ordered after the call; a second one,
 * or one made once the buffer has been freed and its address handed out again, is not. */
proctype Helper(byte p)
{
    byte a, with, times;
    bool frees;

    if
    :: memory[W_HANDOFF + p - 1] != 0 ->
        atomic { a = handed[p]; with = handedWith[p] };
        if
        :: times = 1
        :: times = 2
        fi;
        Release(a, p, false, allocated[a] && instance[a] == with);
        if
        :: times == 2 -> Release(a, p, false, false)
        :: else -> skip
        fi
    :: dispatchDone && empty(storeBuffer) && memory[W_HANDOFF + p - 1] == 0 -> skip
    fi;
    atomic { a = 0; with = 0; othersDone++ }
}

/* A stray release: any address, any holder id, at any moment, in no order to the calls. */
proctype Stray()
{
    byte a, h;
    bool frees;

    if
    :: a = 1
    :: a = 2
    fi;
    if
    :: h = 1
    :: h = 2
    :: h = CORE
    fi;
    Release(a, h, false, false);
    atomic { a = 0; h = 0; othersDone++ }
}

init
{
    byte a, p;
    memory[W_CALL] = START % MOD;
    atomic {
        run Dispatch();
#ifdef STRAY
        othersDone = NPLUG;
        run Stray()
#else
        othersDone = 1;
        run Helper(1);
        run Helper(2)
#endif
    };
    /* Everything has run: nothing is left queued, a buffer still allocated has a holder, and the
     * core records exactly the holds the plugins have. */
    (dispatchDone && othersDone == NPLUG + 1 && empty(storeBuffer));
    assert(empty(queued));
    for (a : 1 .. NADDR) {
        assert(!allocated[a] || HOLDS(a, 1) || HOLDS(a, 2));
        for (p : 1 .. NPLUG) {
            assert((MAP(a, p) != 0) == (allocated[a] && HOLDS(a, p)))
        }
    }
}
