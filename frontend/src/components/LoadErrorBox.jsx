import { ExclamationTriangleIcon } from '@heroicons/react/24/outline';

// The amber box a screen shows when its data could not be loaded, with a retry button.
export default function LoadErrorBox({ title, description, retryLabel, onRetry, buttonClassName, testId }) {
  return (
    <div className="flex items-start gap-3 rounded-xl border border-amber-300 bg-amber-50 p-4 text-amber-800 dark:border-amber-700 dark:bg-amber-900/30 dark:text-amber-200" data-testid={testId}>
      <ExclamationTriangleIcon className="h-5 w-5 shrink-0" />
      <div className="flex-1">
        <p className="font-medium">{title}</p>
        <p className="text-sm">{description}</p>
      </div>
      <button type="button" className={buttonClassName} onClick={onRetry}>
        {retryLabel}
      </button>
    </div>
  );
}
