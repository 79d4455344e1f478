import QtQuick
import Veltrio
import Veltrio.Core

// A label and its value on one line.
Item {
    id: row
    property string label
    property string value
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight)
    Text {
        id: labelText
        width: Math.min(implicitWidth, row.width * 0.45)
        text: row.label
        elide: Text.ElideRight
        color: Theme.secondaryText
        font.pixelSize: Theme.bodySize
    }
    Text {
        id: valueText
        objectName: row.objectName ? row.objectName + "Value" : ""
        x: labelText.width + 12
        width: row.width - x
        anchors.baseline: labelText.baseline
        horizontalAlignment: Text.AlignRight
        text: row.value
        elide: Text.ElideMiddle
        color: Theme.text
        font.pixelSize: Theme.bodySize
        font.weight: Font.Medium
    }
}
