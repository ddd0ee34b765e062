/* Who wakes the dispatch loop for a queued release or frame: every interleaving of plugin threads
 * giving buffers back and a camera thread raising frames while the loop runs, and the loop
 * applying the release queue, taking the records, polling and going to sleep.
 *
 * A release queues under releaseMutex; only the first one queued since the loop last took the
 * queue sets the "releases pending" flag and wakes the loop: it takes eventMutex, and unless the
 * loop is sleeping out a frame window it drops it and notifies eventCondition. The ones queued
 * behind it return at once, without a wake-up. A frame is queued under eventMutex and notifies
 * when the loop waits, unless it is sleeping out a frame window that is not yet full. The loop
 * reads the flag without a lock as a hint between deliveries (it may read it stale), and once
 * more, with the queue, under eventMutex before it waits on eventCondition: either until woken,
 * or for a frame window, which also ends by itself at any moment (its timer). The policy that picks one or the other is left
 * free: every choice at every sleep is explored. The model checks that nothing is left queued
 * while the loop sleeps for good: once nothing else can move, a sleeping loop must have applied
 * every release and taken every frame.
 *
 * The condition variable has no spurious wake-ups here (the harder case); a notification with no
 * waiter is lost, as it is in the library. */

#define RELEASERS 2
#define EACH      2
#define TOTAL     (RELEASERS * EACH)
#define FRAMES    2

bit eventMutex;     /* 1: held */
bit releaseMutex;   /* 1: held */
bool pendingFlag;   /* releasesQueued */
byte queued;        /* releases in the queue */
byte applied;       /* releases the loop has applied */
byte records;       /* frames in the event queue */
byte taken;         /* frames the loop has taken */
bool waiting;       /* the loop waits on eventCondition */
bool windowWait;    /* eventMutex: that wait is a frame window */
bool woken;         /* a notification reached the waiting loop */

inline Lock(m)   { atomic { m == 0 -> m = 1 } }
inline Unlock(m) { m = 0 }
inline NotifyOne() { atomic { if :: waiting -> woken = true :: else -> skip fi } }

proctype Releaser()
{
    byte done = 0;
    bool first;
    bool windowed;
    do
    :: done == EACH -> break
    :: else ->
        Lock(releaseMutex);
        queued++;
        first = (queued == 1);
        if
        :: first -> pendingFlag = true
        :: else -> skip
        fi;
        Unlock(releaseMutex);
        if
        :: first ->
#ifndef NO_HANDOFF
            Lock(eventMutex);
            windowed = windowWait;
            Unlock(eventMutex);
#else
            windowed = windowWait;
#endif
            if
            :: !windowed -> NotifyOne()
            :: else -> skip /* the window's end brings the loop round */
            fi
        :: else -> skip /* queued behind: the loop was told when the first came */
        fi;
        done++
    od
}

proctype Camera()
{
    byte done = 0;
    bool wake;
    do
    :: done == FRAMES -> break
    :: else ->
        Lock(eventMutex);
        records++;
        if
        :: wake = waiting && !windowWait
        :: wake = waiting /* the window is full: it ends at once */
        fi;
        Unlock(eventMutex);
        if
        :: wake -> NotifyOne()
        :: else -> skip
        fi;
        done++
    od
}

proctype Loop()
{
    do
    :: applied == TOTAL && taken == FRAMES -> break
    :: else ->
        /* Between deliveries: the unlocked hint, which may be read stale. */
        if
        :: pendingFlag ->
            Lock(releaseMutex);
            applied = applied + queued;
            queued = 0;
            pendingFlag = false;
            Unlock(releaseMutex)
        :: skip
        fi;
        /* The records queued so far, and before it sleeps the flag once more: under eventMutex. */
        Lock(eventMutex);
        taken = taken + records;
        records = 0;
        if
#ifndef NO_RECHECK
        :: !pendingFlag ->
#else
        :: true ->
#endif
            if
            :: /* until woken */
               atomic { waiting = true; Unlock(eventMutex) };
               if
               :: atomic { woken -> woken = false; waiting = false };
                  Lock(eventMutex)
               :: timeout ->
                  /* Asleep, and nothing else can move: no notification is coming, so nothing
                   * may be waiting for one. */
                  assert(queued == 0 && records == 0);
                  goto asleep
               fi
            :: /* a frame window */
               atomic { windowWait = true; waiting = true; Unlock(eventMutex) };
               atomic { woken = false; waiting = false }; /* woken, or the window's end */
               Lock(eventMutex);
#ifndef NO_CLEAR
               windowWait = false
#else
               skip
#endif
            fi
        :: else -> skip
        fi;
        Unlock(eventMutex)
    od;
asleep:
    assert(queued == 0 && records == 0 && applied == TOTAL && taken == FRAMES)
}

init
{
    atomic {
        byte i = 0;
        do
        :: i < RELEASERS -> run Releaser(); i++
        :: else -> break
        od;
        run Camera();
        run Loop()
    }
}
