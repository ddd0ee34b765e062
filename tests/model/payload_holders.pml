/*
 * The payload holder protocol (events/payload_holders.h and .cpp) as a model for the spin model
 * checker, which tries every interleaving of its processes.
 *
 * The dispatch loop delivers payloads to plugins (BeginDelivery, then BeginCall and EndCall around
 * each plugin's Write, then EndDelivery) while buffers are given back (Release): from inside
 * Write, from a thread of the plugin's own that Write handed the buffer to (at once, during the
 * call, or later, during other deliveries; once or twice), and from a stray thread with any
 * pointer and any holder id. malloc hands the same addresses out again and the call numbers wrap,
 * so late releases meet new deliveries of the same address and call numbers used before.
 *
 * Memory is x86-TSO, as on the product's processors: the dispatch thread's stores outside the
 * mutex enter a FIFO store buffer, which drains one store at a time at any moment, and completely
 * before the thread takes the mutex (a locked instruction). Other threads touch the protocol's
 * words only while they hold the mutex; the dispatch thread's stores under the mutex are seen only
 * after its unlock (a locked instruction too), so the model writes those directly.
 *
 * Checked in every interleaving:
 *   - a buffer is freed only while it is allocated: never twice;
 *   - a buffer is freed only when neither the core nor any plugin holds it;
 *   - once everything has run, every buffer still allocated has a holder: none is lost.
 * A plugin holds a buffer from the start of its call until it gives that pointer back or, having
 * answered retain 0, until its call returns. A release made after the call that handed the buffer
 * over ends that hold, and the core must agree. A release with no order to the call (a stray one,
 * or a late one of a buffer freed since and handed out again at the same address) may fall before
 * the call or in it; it ends the hold exactly when the core took it to.
 *
 * The CTest tests "PayloadHoldersModel.*" run spin -a and pan over the whole state space
 * (tests/model/CMakeLists.txt); a counterexample is left as a trail file for `spin -t -p`.
 */

#define NADDR  2  /* addresses malloc hands out: 1..NADDR; 0 is the null pointer */
#define NPLUG  2  /* plugins 1..NPLUG, called in this order for every delivery */
#define NDELIV 2  /* deliveries */
#define CORE   3  /* the core's holder id (CORE_SOURCE_ID) */
#define NHOLD  4  /* holder ids 0..3 */
#define MOD    6  /* call numbers run modulo MOD (even), as the code's run modulo 2^32 */
#define NOCALL 255

/* The words the dispatch thread writes outside the mutex, as other threads see them. */
#define W_DATA    0 /* deliveryData */
#define W_CALL    1 /* callWord: odd during a call */
#define W_HOLDER  2 /* callHolder */
#define W_HANDOFF 3 /* + plugin - 1: Write has handed a buffer to the plugin's own thread */
byte memory[3 + NPLUG];
chan storeBuffer = [5] of { byte, byte }; /* (word, value), oldest first */

bool locked;                        /* the holders' mutex */
byte releasedCall;                  /* guarded by the mutex */
byte mapHolds[(NADDR + 1) * NHOLD]; /* guarded by the mutex: holds in the map per (address, holder) */
#define MAP(a, h) mapHolds[(a) * NHOLD + (h)]
#define MAP_ANY(a) (MAP(a, 0) + MAP(a, 1) + MAP(a, 2) + MAP(a, 3) > 0)

/* What the checks compare against; no part of the protocol. */
bool allocated[NADDR + 1];
byte instance[NADDR + 1];         /* the delivery whose buffer the address holds */
bool coreHolds[NADDR + 1];
bool plugHolds[(NADDR + 1) * NHOLD];
#define HOLDS(a, h) plugHolds[(a) * NHOLD + (h)]
byte liveCall = NOCALL;           /* the call whose hold has not ended yet */
byte handed[NPLUG + 1];           /* the address Write handed to the plugin's thread */
byte handedWith[NPLUG + 1];       /* the delivery it came with */
bool dispatchDone;
byte othersDone;

inline Free(a)
{
    assert(a != 0 && allocated[a]);
    assert(!coreHolds[a] && !HOLDS(a, 1) && !HOLDS(a, 2));
    allocated[a] = false
}

/* PayloadHolders::Release(a, h). `dispatch`: by the dispatch thread itself (from inside Write),
 * which drains its store buffer to take the mutex. `ordered`: made after the call that handed
 * this buffer over. The caller declares the locals d1, w1, ch, w2, d2, matched, removed, frees. */
inline Release(a, h, dispatch, ordered)
{
    atomic { (!dispatch || empty(storeBuffer)) && !locked -> locked = true };
    /* the snapshot of the call in progress: data, call, holder, then call and data again */
    d1 = memory[W_DATA];
    w1 = memory[W_CALL];
    ch = memory[W_HOLDER];
    w2 = memory[W_CALL];
    d2 = memory[W_DATA];
    d_step {
        matched = (w1 == w2 && d1 == d2 && d1 == a && w1 % 2 == 1 && ch == h);
        if
        :: matched -> releasedCall = w1
        :: else -> skip
        fi;
        removed = (MAP(a, h) > 0);
        MAP(a, h) = 0;
        frees = (removed && !MAP_ANY(a) && memory[W_DATA] != a);
        if
        :: h >= 1 && h <= NPLUG && (ordered || removed || (matched && w1 == liveCall)) ->
            HOLDS(a, h) = false
        :: else -> skip
        fi;
        locked = false;
        if
        :: frees -> Free(a)
        :: else -> skip
        fi;
        d1 = 0; w1 = 0; ch = 0; w2 = 0; d2 = 0; matched = false; removed = false; frees = false
    }
}

proctype Dispatch()
{
    byte delivery, plugin, data, sequence = MOD - 2, call;
    bool kept, retain, released, others;
    byte d1, w1, ch, w2, d2;
    bool matched, removed, frees;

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
        storeBuffer ! W_DATA, data;
        plugin = 1;
        do
        :: plugin > NPLUG -> break
        :: plugin <= NPLUG && data == 0 -> plugin++ /* no payload: every step does nothing */
        :: plugin <= NPLUG && data != 0 ->
            /* BeginCall: the holder, then the call number; then Write is called */
            storeBuffer ! W_HOLDER, plugin;
            atomic {
                sequence = (sequence + 1) % MOD;
                call = sequence;
                storeBuffer ! W_CALL, sequence;
                HOLDS(data, plugin) = true;
                liveCall = call
            };
            /* Write may give the buffer back itself, hand it to its own thread (once in the
             * run), and answer retain 1 or 0 either way */
            if
            :: Release(data, plugin, true, true)
            :: skip
            fi;
            if
            :: handed[plugin] == 0 ->
                atomic {
                    handed[plugin] = data;
                    handedWith[plugin] = delivery;
                    storeBuffer ! W_HANDOFF + plugin - 1, 1
                }
            :: skip
            fi;
            if
            :: retain = true
            :: atomic { retain = false; HOLDS(data, plugin) = false; liveCall = NOCALL }
            fi;
            /* EndCall */
            if
            :: !retain && (sequence + 1) % MOD != 0 ->
                atomic {
                    sequence = (sequence + 1) % MOD;
                    storeBuffer ! W_CALL, sequence
                }
            :: else ->
                /* EndCallLocked */
                atomic { empty(storeBuffer) && !locked -> locked = true };
                d_step {
                    sequence = (sequence + 1) % MOD;
                    memory[W_CALL] = sequence;
                    released = (releasedCall == call);
                    if
                    :: sequence == 0 -> releasedCall = 0 /* the numbers start over */
                    :: else -> skip
                    fi;
                    if
                    :: retain && !released -> MAP(data, plugin) = MAP(data, plugin) + 1; kept = true
                    :: else -> skip
                    fi;
                    liveCall = NOCALL;
                    locked = false;
                    released = false
                }
            fi;
            atomic { retain = false; call = 0; plugin++ }
        od;
        /* EndDelivery */
        if
        :: data == 0 -> skip
        :: data != 0 && !kept ->
            atomic {
                storeBuffer ! W_DATA, 0;
                coreHolds[data] = false;
                Free(data)
            }
        :: data != 0 && kept ->
            atomic { empty(storeBuffer) && !locked -> locked = true };
            d_step {
                memory[W_DATA] = 0;
                MAP(data, CORE) = 0;
                others = MAP_ANY(data);
                coreHolds[data] = false;
                locked = false;
                if
                :: !others -> Free(data)
                :: else -> skip
                fi;
                others = false
            }
        fi;
        atomic { data = 0; kept = false; delivery++ }
    od;
    dispatchDone = true
}

/* The store buffer drains in order, one store at a time, whenever it likes. */
active proctype Drain()
{
    byte word, value;
end:
    do
    :: d_step { storeBuffer ? word, value -> memory[word] = value; word = 0; value = 0 }
    od
}

/* A thread of plugin `p`'s own: gives back the buffer that Write handed to it, once or twice,
 * at any moment after the hand-off. The first release is ordered after the call; a second one,
 * or one made once the buffer has been freed and its address handed out again, is not. */
proctype Helper(byte p)
{
    byte a, with, times;
    byte d1, w1, ch, w2, d2;
    bool matched, removed, frees;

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
    byte d1, w1, ch, w2, d2;
    bool matched, removed, frees;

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
    byte a;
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
    /* Everything has run: a buffer still allocated must still have a holder. */
    (dispatchDone && othersDone == NPLUG + 1 && empty(storeBuffer));
    for (a : 1 .. NADDR) {
        assert(!allocated[a] || HOLDS(a, 1) || HOLDS(a, 2))
    }
}
