import React from 'react';
import Card from '../ui/Card.jsx';
import { Hint } from '../ui/Text.jsx';

// The four figures across the Dashboard; a figure that could not be loaded reads "—".
export default function StatCards({ stats, t }) {
  const unavailable = t('load_error.stats_unavailable');
  return (
    <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
      {stats.map(({ key, value, failed, Icon }) => (
        <Card key={key} className="p-5" data-stat={key}>
          <div className="flex items-center justify-between text-sm text-gray-500 dark:text-dark-300">
            <span>{t(`stats.${key}`)}</span>
            <Icon className="h-5 w-5" />
          </div>
          <p className="mt-2 text-3xl font-semibold tabular-nums" title={failed ? unavailable : undefined} data-testid={`stat-${key}`}>
            {failed ? '—' : value}
          </p>
          {failed && <Hint className="mt-1">{unavailable}</Hint>}
        </Card>
      ))}
    </div>
  );
}
