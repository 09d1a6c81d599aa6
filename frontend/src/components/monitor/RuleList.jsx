import React from 'react';
import { useTranslation } from 'react-i18next';
import {
  BookmarkIcon,
  ChatBubbleLeftRightIcon,
  MegaphoneIcon,
  PencilSquareIcon,
  PlusIcon,
  PowerIcon,
  TrashIcon,
  UserIcon,
} from '@heroicons/react/24/outline';
import Button from '../ui/Button.jsx';
import Spinner from '../ui/Spinner.jsx';
import StatusPill from '../ui/StatusPill.jsx';
import TelegramText from '../ui/TelegramText.jsx';
import { Hint, Subtle } from '../ui/Text.jsx';
import { isSavedMessages } from '../batch/chatReference.js';
import { bytesToMb, shownFileTypes, shownRuleName } from './monitorLogic.js';
import { DANGER_TEXT, DIVIDED_LIST } from '../ui/looks.js';

const CHAT_ICONS = { channel: MegaphoneIcon, group: ChatBubbleLeftRightIcon, user: UserIcon };

export const isBusy = (rule) => rule.status === 'downloading' || rule.status === 'checking_comments';

function RuleRow({ rule, onToggle, onEdit, onDelete }) {
  const { t } = useTranslation(['auto_monitor', 'common']);
  const busy = isBusy(rule);
  const Icon = isSavedMessages(rule.chatId) ? BookmarkIcon : CHAT_ICONS[rule.chatType] || ChatBubbleLeftRightIcon;
  const state = busy ? 'busy' : rule.enabled ? 'monitoring' : 'disabled';
  const label = busy ? t(`status.${rule.status}`) : t(`status.${state}`);
  return (
    <li className="group flex items-center gap-4 px-6 py-4" data-rule-id={rule.id} data-status={rule.status || ''} data-enabled={rule.enabled ? 'true' : 'false'}>
      <Icon className="h-6 w-6 shrink-0 text-gray-400" />
      <div className="min-w-0 flex-1">
        <p className="truncate font-medium" data-testid="rule-name">
          <TelegramText text={shownRuleName(rule, t)} />
        </p>
        <Hint className="flex flex-wrap gap-2">
          {rule.chatNumericId && <span>{rule.chatNumericId}</span>}
          <span data-testid="rule-types">{shownFileTypes(rule.fileTypes, t)}</span>
          {Number(rule.maxFileSize) > 0 && (
            <span className="rounded bg-gray-100 px-1.5 dark:bg-dark-700" data-testid="rule-size">
              {t('card.min_size', { size: bytesToMb(rule.maxFileSize) })}
            </span>
          )}
          {rule.account?.namespace && <span>{rule.account.namespace}</span>}
        </Hint>
      </div>
      <StatusPill kind="rule" status={state} className="inline-flex items-center gap-1" data-testid="rule-status">
        {busy && <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-blue-500" />}
        {label}
      </StatusPill>
      <div className="flex gap-1 opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100">
        <Button variant="plain" onClick={() => onToggle(rule)} data-testid="rule-toggle">
          <PowerIcon className="h-4 w-4" />
          {rule.enabled ? t('actions.disable') : t('actions.enable')}
        </Button>
        <Button variant="plain" onClick={() => onEdit(rule)} data-testid="rule-edit">
          <PencilSquareIcon className="h-4 w-4" />
          {t('actions.edit')}
        </Button>
        <Button variant="plain" className={DANGER_TEXT} onClick={() => onDelete(rule)} data-testid="rule-delete">
          <TrashIcon className="h-4 w-4" />
          {t('actions.delete')}
        </Button>
      </div>
    </li>
  );
}

// The rules panel's body: loading, the load error, the empty state, or the rules.
export default function RuleList({ rules, loading, loadError, onRetry, onAdd, ...actions }) {
  const { t } = useTranslation(['auto_monitor', 'common']);
  if (loading) {
    return (
      <div className="flex items-center justify-center gap-2 p-10 text-sm text-gray-500">
        <Spinner className="h-5 w-5" />
        {t('empty.loading')}
      </div>
    );
  }
  if (loadError || rules.length === 0) {
    return (
      <div className="space-y-2 p-10 text-center">
        <p className="font-medium">{loadError ? t('load_error.title') : t('empty.title')}</p>
        <Subtle>{loadError ? t('load_error.desc') : t('empty.subtitle')}</Subtle>
        {loadError ? (
          <Button variant="plain" onClick={onRetry}>{t('load_error.retry')}</Button>
        ) : (
          <Button onClick={onAdd}>
            <PlusIcon className="h-4 w-4" />
            {t('actions.add_monitor')}
          </Button>
        )}
      </div>
    );
  }
  return (
    <ul className={DIVIDED_LIST}>
      {rules.map((rule) => (
        <RuleRow key={rule.id} rule={rule} {...actions} />
      ))}
    </ul>
  );
}
