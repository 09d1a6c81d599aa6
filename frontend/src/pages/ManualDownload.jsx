import React from 'react';
import PlaceholderScreen from '../components/PlaceholderScreen.jsx';

// The ManualDownload screen (placeholder until the screen itself lands).
export default function ManualDownload() {
  return <PlaceholderScreen ns="manual_download" />;
}
