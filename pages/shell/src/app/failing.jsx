// What a failing local home shows wherever it is shown: why, when the cause
// has a sentence of its own, and the way to the details and the log.
import { DISK_FAILURES, SAID_FAILURES, displayPath } from '../platform/index.js';
import { useHost, useT } from './context.js';
import { Button, CopyDetails } from './ui.jsx';

// A home another program runs from the same folder: its log is that
// program's, so only the reason is shown.
export function FailingRow({ dir, heldElsewhere, failure, failureAt }) {
  const t = useT();
  const host = useHost();
  if (heldElsewhere)
    return (
      <div class="row">
        <p>{t('desktop.server.failingHeld')}</p>
      </div>
    );
  const at = Array.isArray(failureAt) ? failureAt : [];
  // A disk cause with a second path: the folder itself could not be made.
  const unmade = DISK_FAILURES.includes(failure) && at.length > 1;
  return (
    <div class="row">
      {SAID_FAILURES.includes(failure) && (
        <p class="failure-why">
          {t(`desktop.server.${unmade ? 'failedUnmade' : 'failed'}.${failure}`, {
            path: displayPath(at[0] ?? ''),
            other: displayPath(at[1] ?? ''),
          })}
        </p>
      )}
      <p>{t('desktop.server.failingWhy')}</p>
      <div class="actions">
        <CopyDetails button />
        {/* backend.log lies in the data folder itself; there is no logs sub-folder to show */}
        <Button onClick={() => host.revealFolder(dir).catch(() => {})}>{t('desktop.server.showLogs')}</Button>
      </div>
    </div>
  );
}
