import QtQuick
import Veltrio
import Veltrio.Core

// The responsive card grid: as many columns as 360-wide cards fit (between 1 and 3), each card
// (width - (columns - 1) * 12) / columns wide, 12 apart. Children take `cardWidth` as their width.
Flow {
    id: grid
    property int minCardWidth: 360
    readonly property int columns: Math.max(1, Math.min(3, Math.floor(width / minCardWidth)))
    readonly property real cardWidth: (width - (columns - 1) * spacing) / columns
    spacing: 12
}
