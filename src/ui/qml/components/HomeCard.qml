import QtQuick
import Veltrio
import Veltrio.Core

// A flat white card with a hairline border and the theme's corner radius; its children stack in
// a column inside 18 pixels of padding.
Rectangle {
    id: card
    default property alias content: column.data
    property alias spacing: column.spacing
    property int padding: 18
    color: Theme.card
    radius: Theme.cardRadius
    border.width: 1
    border.color: Theme.hairline
    implicitHeight: column.implicitHeight + 2 * padding
    Column {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 10
    }
}
