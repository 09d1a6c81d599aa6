import React from 'react';
import clsx from 'clsx';
import { splitDirectionControls } from '../../lib/telegramText.js';

const MARK =
  'mx-px inline-block rounded border border-current px-0.5 align-baseline font-mono text-[0.7em] font-semibold leading-tight text-amber-700 dark:text-amber-300';

// A text from Telegram data (a file name, a chat title, a message text), isolated from the text
// around it (its own direction, found from its first strong letter) and with every direction
// control shown as a mark in its place: <TelegramText text={row.expectedName} />.
export default function TelegramText({ text, className, ...props }) {
  return (
    <bdi dir="auto" className={clsx('[unicode-bidi:isolate]', className)} {...props}>
      {splitDirectionControls(text).map((p, i) =>
        p.mark ? (
          <span key={i} className={MARK} title={p.code} data-direction-mark={p.mark}>
            {p.mark}
          </span>
        ) : (
          <React.Fragment key={i}>{p.text}</React.Fragment>
        ),
      )}
    </bdi>
  );
}
