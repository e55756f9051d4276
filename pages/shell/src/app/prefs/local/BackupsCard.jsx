// The backups of the local home: the nightly switch, the copy folder, and
// backing up, restoring and showing the archives.
import { Work, displayPath, nightlyAt, subFolder, timeOfDay } from '../../../platform/index.js';
import { useHost, useT, useTexts, useToast } from '../../context.js';
import { AboutHint, Button, Switch } from '../../ui.jsx';

function BackupLine({ backups, newest }) {
  const t = useT();
  const { language } = useTexts();
  if (backups.problem === 'backup') return <span class="waiting-text">{t('desktop.server.backupFailed')}</span>;
  const at = timeOfDay(nightlyAt(), language);
  if (newest) {
    const time = timeOfDay(newest.at, language);
    return backups.nightly ? t('desktop.server.nightlyLast', { at, time }) : t('desktop.server.lastBackup', { time });
  }
  return backups.nightly ? t('desktop.server.nightlyNone', { at }) : t('desktop.server.noBackup');
}

// `files` are the archives, newest first; `onRestore` opens the restore dialog.
export function BackupsCard({ status, files, live, busy, fail, onRestore }) {
  const t = useT();
  const host = useHost();
  const toast = useToast();
  const backups = status.backups ?? {};
  const setBackups = (nightly, copyTo) => host.setLocalBackups(nightly, copyTo).catch(fail);
  const pickCopyFolder = () =>
    host.pickFolder().then((path) => {
      if (typeof path === 'string' && path) return setBackups(!!backups.nightly, path);
      return undefined;
    }, fail);
  const backUp = () =>
    busy.run(Work.backup, () =>
      host.backupLocalServer().then((file) => toast(t('desktop.server.backedUp', { file: displayPath(file) }), 'check'), fail),
    );
  return (
    <>
      <h2>{t('desktop.server.backups')}</h2>
      <div class="card backups">
        <div class="row">
          <div class="row-main">
            <span class="row-title">{t('desktop.server.nightly')}</span>
            <Switch label={t('desktop.server.nightly')} checked={!!backups.nightly} onChange={(on) => setBackups(on, backups.copyTo ?? null)} />
          </div>
          <p class="row-line muted backup-line">
            <BackupLine backups={backups} newest={files[0]} />
          </p>
        </div>
        <div class="row">
          <div class="row-main">
            <span class="row-title">
              {t('desktop.server.copyTo')}
              <AboutHint label={t('desktop.server.copyTo')}>{t('desktop.server.copyToText')}</AboutHint>
            </span>
            {backups.copyTo && <Button onClick={() => setBackups(!!backups.nightly, null)}>{t('desktop.server.copyToStop')}</Button>}
            <Button onClick={pickCopyFolder}>{backups.copyTo ? t('desktop.server.change') : t('desktop.server.choose')}</Button>
          </div>
          <p class="row-line muted copy-line">
            {backups.problem === 'copy'
              ? t('desktop.server.copyFailed')
              : backups.copyTo
                ? displayPath(backups.copyTo)
                : t('desktop.server.copyToNone')}
          </p>
        </div>
        <div class="row actions">
          <Button busy={busy.running === Work.backup} disabled={!live || !!busy.running} onClick={backUp}>
            {t('desktop.server.backup')}
          </Button>
          <Button disabled={!files.length || !!busy.running} onClick={onRestore}>
            {t('desktop.server.restore')}
          </Button>
          <Button onClick={() => host.revealFolder(files.length ? subFolder(status.dir, 'backups') : status.dir).catch(() => {})}>
            {host.platform === 'mac' ? t('desktop.server.reveal') : t('desktop.server.revealFiles')}
          </Button>
        </div>
      </div>
    </>
  );
}
