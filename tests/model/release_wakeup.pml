/* Who wakes the dispatch loop for a queued release: every interleaving of plugin threads giving
 * buffers back while the loop runs, and the loop applying the queue, polling and going to sleep.
 *
 * A release queues under releaseMutex; only the first one queued since the loop last took the
 * queue sets the "releases pending" flag and wakes the loop: it takes and drops eventMutex, then
 * notifies eventCondition. The ones queued behind it return at once, without a wake-up. The loop
 * reads the flag without a lock as a hint between deliveries (it may read it stale), and once more
 * under eventMutex before it waits on eventCondition. The model checks that no release is left in
 * the queue while the loop sleeps for good: once nothing else can move, a sleeping loop must have
 * applied every release.
 *
 * The condition variable has no spurious wake-ups here (the harder case); a notification with no
 * waiter is lost, as it is in the library. */

#define RELEASERS 2
#define EACH      2
#define TOTAL     (RELEASERS * EACH)

bit eventMutex;     /* 1: held */
bit releaseMutex;   /* 1: held */
bool pendingFlag;   /* releasesQueued */
byte queued;        /* releases in the queue */
byte applied;       /* releases the loop has applied */
bool waiting;       /* the loop waits on eventCondition */
bool woken;         /* a notification reached the waiting loop */

inline Lock(m)   { atomic { m == 0 -> m = 1 } }
inline Unlock(m) { m = 0 }
inline NotifyOne() { atomic { if :: waiting -> woken = true :: else -> skip fi } }

proctype Releaser()
{
    byte done = 0;
    bool first;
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
            Unlock(eventMutex);
#endif
            NotifyOne()
        :: else -> skip /* queued behind: the loop was told when the first came */
        fi;
        done++
    od
}

proctype Loop()
{
    do
    :: applied == TOTAL -> break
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
        /* Before it sleeps: the flag once more, under eventMutex. */
        Lock(eventMutex);
        if
#ifndef NO_RECHECK
        :: !pendingFlag ->
#else
        :: true ->
#endif
            atomic { waiting = true; Unlock(eventMutex) };
            if
            :: atomic { woken -> woken = false; waiting = false };
               Lock(eventMutex)
            :: timeout ->
               /* Asleep, and nothing else can move: no notification is coming, so no release
                * may be waiting for one. */
               assert(queued == 0);
               goto asleep
            fi
        :: else -> skip
        fi;
        Unlock(eventMutex)
    od;
asleep:
    assert(queued == 0 && applied == TOTAL)
}

init
{
    atomic {
        byte i = 0;
        do
        :: i < RELEASERS -> run Releaser(); i++
        :: else -> break
        od;
        run Loop()
    }
}
