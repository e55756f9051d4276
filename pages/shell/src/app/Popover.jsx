// The popover and notch roles serve hosts with a tray or runner homes; this
// program opens no such window, so they only say where the app lives.
import { useT } from './context.js';

export function Popover({ role }) {
  const t = useT();
  return (
    <main class={`popover ${role}`}>
      <h1>Quillmar</h1>
      <p class="muted">{t('desktop.servers.lead')}</p>
    </main>
  );
}
